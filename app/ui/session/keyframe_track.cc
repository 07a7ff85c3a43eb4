#include "app/ui/session/keyframe_track.h"

#include <algorithm>

namespace tvl {

double KeyframeTrack::valueAt(double t) const {
  int i = 1;
  while (i < count_ && !(t <= keys_[i].time)) ++i;
  if (i >= count_) return keys_[count_ - 1].value;
  const Keyframe& from = keys_[i - 1];
  const Keyframe& to = keys_[i];
  const double u = std::clamp((t - from.time) / (to.time - from.time), 0.0, 1.0);
  double e = u;
  if (from.easing != 0) {
    double x1 = 0.42;
    double x2 = 0.58;
    switch (from.easing) {
      case 1: x1 = 0.42; x2 = 1; break;
      case 2: x1 = 0; x2 = 0.58; break;
      case 4: x1 = 0.5; x2 = 0.5; break;
      default: break;
    }
    // The curve's y is s²(3 - 2s) for y1 = 0 and y2 = 1; find s for x = u by bisection.
    double lo = 0;
    double hi = 1;
    for (int step = 0; step < 12; ++step) {
      const double mid = (lo + hi) / 2;
      const double x = 3 * (1 - mid) * (1 - mid) * mid * x1 + 3 * (1 - mid) * mid * mid * x2 +
                       mid * mid * mid;
      if (u > x) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    const double s = (lo + hi) / 2;
    e = s * s * (3 - 2 * s);
  }
  return from.value + (to.value - from.value) * e;
}

namespace dock_tracks {
namespace {
constexpr int32_t L = 0;
constexpr int32_t I = 1;
constexpr int32_t O = 2;
constexpr int32_t IO = 3;
constexpr int32_t S = 4;
}  // namespace

const KeyframeTrack kSurfaceLength = {{0, 1, L},      {12.5, 1, IO}, {24.167, 0.4, I},
                                      {26, 0.1, O},   {28.667, 0.7, O}, {31, 1.15, IO},
                                      {36, 1.4, L},   {100, 1.4, L}};
const KeyframeTrack kSurfaceThickness = {{0, 1, L},        {12.5, 1, IO}, {24.167, 4.538462, L},
                                         {26, 4.72, I},    {28.667, 0.9, O}, {31, 0.25, IO},
                                         {33, 0.5, IO},    {36, 0.05, L},   {100, 0.05, L}};
const KeyframeTrack kSurfaceOpacity = {{0, 0, L},      {11.667, 0, O}, {13.333, 1, L},
                                       {33.333, 1, O}, {36.667, 0, L}, {100, 0, L}};
const KeyframeTrack kDropOpacity = {{0, 0, L},      {26, 0, S},     {26.5, 1, L},
                                    {29.333, 1, O}, {30.333, 0, L}, {100, 0, L}};
const KeyframeTrack kDropDepth = {{0, 1, L}, {26, 1, I}, {30.333, 0.5, L}, {100, 0.5, L}};
const KeyframeTrack kDropWidth = {{0, 1, L}, {26, 1, I}, {30.333, 0.5, L}, {100, 0.5, L}};
const KeyframeTrack kDropOffset = {{0, 0, L}, {26, 0, I}, {30.333, -50, L}, {100, -50, L}};
const KeyframeTrack kTailOpacity = {{0, 0, L},      {20, 0, O}, {22.5, 1, L},
                                    {29.333, 1, O}, {30, 0, L}, {100, 0, L}};
const KeyframeTrack kTailDepth = {{0, 1, L}, {24.167, 1, L}, {26, 1.25, O}, {29.333, 0.08, L},
                                  {100, 0.08, L}};
const KeyframeTrack kTailWidth = {{0, 1, L}, {24.167, 1, S}, {26, 0.7, O}, {29.333, 1.3, L},
                                  {100, 1.3, L}};
const KeyframeTrack kTailOffset = {{0, -104, L},      {12.5, -104, IO}, {24.167, 0, L},
                                   {26, -1, O},       {28.333, 19.304, O}, {29.333, 22.72, L},
                                   {100, 22.72, L}};
const KeyframeTrack kPulledTabOpacity = {{0, 0.92, L},  {10, 0.92, O},  {11.667, 1, L},
                                         {12.5, 1, O},  {14.5, 0, L},   {100, 0, L}};
const KeyframeTrack kLandingThickness = {{0, 0.08, L},    {58.333, 0.08, O}, {65, 1.55, I},
                                         {69, 2.5, O},    {71.667, 1.9, IO}, {74.667, 1.3, L},
                                         {100, 1.3, L}};
const KeyframeTrack kLandingOpacity = {{0, 0, L},      {58.333, 0, O}, {59.667, 1, L},
                                       {72.333, 1, O}, {74.667, 0, L}, {100, 0, L}};
const KeyframeTrack kLandingLength = {{0, 0.35, L},    {58.333, 0.35, O}, {65, 0.5, I},
                                      {69, 0.42, O},   {71.667, 0.62, IO}, {74.667, 0.5, L},
                                      {100, 0.5, L}};
const KeyframeTrack kBallScaleA = {{0, 0.35, L},      {12.5, 0.35, IO},  {24.167, 0.92, S},
                                   {26, 0.9, O},      {28.333, 1.16, IO}, {31, 0.93, IO},
                                   {33.667, 1.04, IO}, {36.333, 1, L},   {50, 1, O},
                                   {51.667, 1.07, L}, {65, 1.07, I},     {68.667, 1.45, L},
                                   {100, 1.45, L}};
const KeyframeTrack kBallScaleB = {{0, 0.35, L},      {12.5, 0.35, IO},  {24.167, 1.1, S},
                                   {26, 1.14, O},     {28.333, 0.86, IO}, {31, 1.07, IO},
                                   {33.667, 0.97, IO}, {36.333, 1, L},   {50, 1, O},
                                   {51.667, 1.07, L}, {65, 1.07, I},     {68.667, 0.78, L},
                                   {100, 0.78, L}};
const KeyframeTrack kBallOpacity = {{0, 0, L},      {13.333, 0, O}, {15, 1, L},
                                    {68.667, 1, O}, {70.333, 0, L}, {100, 0, L}};
const KeyframeTrack kLandedThickness = {{0, 1.5, L}, {71.667, 1.5, L}, {81.667, 1, L}, {100, 1, L}};
const KeyframeTrack kLandedLength = {{0, 0.85, L}, {71.667, 0.85, L}, {81.667, 1, L}, {100, 1, L}};
const KeyframeTrack kLandedOpacity = {{0, 0, L}, {71.667, 0, O}, {74, 1, L}, {100, 1, L}};

}  // namespace dock_tracks
}  // namespace tvl
