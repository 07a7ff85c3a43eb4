#include "tests/support/media_content_path_goals.h"

#include <algorithm>

namespace test_support {

// What a live path's first sound carried, from the start call on: its opening left out is as
// audible as a hole.
constexpr double kLiveOpening = 0.25;

ContentGoals rtmpPublishGoals(double fps) {
  ContentGoals goals;
  goals.fps = fps;
  // The microphone is opened by the start call and heard at once.
  goals.max_sound_made_after_start = kLiveOpening;
  // Its mix fades the microphone in over 20 ms at every start, and the recording begins with that
  // rise: its first 5 ms windows read -30, -24, -21 and -16 dB against a level of -15 (cold runs).
  goals.opening_fade_seconds = 0.02;
  return goals;
}

ContentGoals whipPublishGoals(double fps) {
  ContentGoals goals;
  goals.fps = fps;
  // The microphone is opened by the start call and heard at once; the offer and answer come after.
  goals.max_sound_made_after_start = kLiveOpening;
  return goals;
}

ContentGoals groupPublishedGoals(double fps) {
  ContentGoals goals;
  goals.fps = fps;
  // Her conference publisher sends her microphone through its echo canceller, noise suppressor and
  // gain control, which work on a steady tone: the tone is held to what she sent instead.
  goals.purity_share = 0;
  // Her start is when her process says she has joined, at which her publisher begins; her
  // microphone is open from before.
  goals.max_sound_made_after_start = kLiveOpening;
  return goals;
}

ContentGoals groupMemberGoals(double fps) {
  ContentGoals goals = groupPublishedGoals(fps);
  // The server forwards what the publisher sends from the moment his subscription is up.
  goals.max_sound_made_after_start = kLiveOpening;
  // The stack starts a stream's sound before its jitter buffer holds its minimum delay, 150 ms,
  // and builds that up while it plays; the pictures keep their minimum from the first. His first
  // click may lead its flash by as much as his sound's delay grew after it, up to that.
  goals.max_start_stretch = 0.150;
  goals.start_stretch_discontinuities = 2;
  // Its stack conceals the first packets' wait while it builds that delay up, fading his sound for
  // some 20 ms there, and each of those splices that joins the tone out of phase dips it as much:
  // one dip before the settled run, and one each such splice.
  goals.start_stretch_dips = 1 + goals.start_stretch_discontinuities;
  // Later on, the jitter buffer moves his delay by a few milliseconds as the packets' spacing
  // varies, by a piece of the sound it finds by the waveform, and now and then misses the tone's
  // phase there: such a jump is his only where his stack counted a stretch near it that leaves its
  // step (ContentGoals::stretch_jump_match_periods), none on its own.
  return goals;
}

ContentGoals oneToOneGoals(double fps) {
  ContentGoals goals;
  goals.fps = fps;
  // The host's session starts on an encoder core that refuses captured textures and moves to the
  // software encoder after three refusals, and the controller moves its decoder onto the
  // renderer's device at the next key frame it asks for: the first pictures come late and catch
  // up. The first picture may show a screen up to half a second old, the first click lead its
  // picture by as much, and the pictures skip as much and a sent picture's interval as they catch
  // up.
  goals.max_first_picture_age = 0.5;
  goals.first_click_early = goals.av_early + goals.max_first_picture_age;
  goals.max_first_skip_seconds = goals.max_first_picture_age + 1.0 / fps;
  // The host's sound is captured once the session's media are up.
  goals.max_sound_made_after_start = kLiveOpening;
  // The controller's stack plays the host's first packet of sound as it comes and builds its
  // delay up from there: when the third or fourth packet comes a millisecond or three late it
  // makes up 20 or 30 ms of sound, which fades or gaps it, and its counters show that (quiet runs:
  // 20 to 30 ms made up, dips of 28 to 39 ms with up to 17 ms silent, in one run in ten to
  // twenty). One such dip at the start, where they do.
  goals.start_concealment_dips = 1;
  return goals;
}

namespace {

// A player that plays a file on its own clock from the clip's start.
ContentGoals playbackGoals(double fps) {
  ContentGoals goals;
  goals.fps = fps;
  // Every picture of a decoded stream carries its stamp in the clip's colours.
  goals.max_unreadable_share = 0;
  goals.max_share_below_psnr = 0;
  // A player's decoded sound has no stalled sender to leave holes in its media times.
  goals.max_excused_audio_gaps = 0;
  // The player shows each picture when its sound plays, and the clip from its beginning.
  goals.pictures_follow_sound = true;
  goals.from_the_start = true;
  goals.own_pace = true;
  // Opening a local file and decoding its first picture; the sound once the device has built its
  // output for the first PCM, with the first picture of its time.
  goals.max_picture_after_start = 1;
  goals.max_sound_after_start = 1;
  goals.max_start_spread = 0.3;
  return goals;
}

}  // namespace

// A clip played to its end, which the test knows: its last picture as near the end of its pictures
// as two of them as shown and a sound server's period, its last sound as near the end of its sound
// as that period.
void toTheEnd(ContentGoals& goals) {
  goals.to_the_end = true;
  goals.max_end_shortfall = 2 / (goals.fps * goals.rate) + 0.05;
  goals.max_sound_end_shortfall = 0.05;
}

ContentGoals pullGoals(PullPath path, double fps) {
  ContentGoals goals = playbackGoals(fps);
  switch (path) {
    case PullPath::kFile:
      toTheEnd(goals);
      break;
    case PullPath::kHls:
      toTheEnd(goals);
      // The playlist and the first segment fetched and analysed besides.
      goals.max_picture_after_start = 1.5;
      goals.max_sound_after_start = 1.5;
      break;
    case PullPath::kHttpFlv:
      // A stream that is not RTMP is analysed until every stream has its parameters and a picture
      // rate, which a sender in real time gives in some 1.5 s; the sender sets the pace.
      goals.max_picture_after_start = 3;
      goals.max_sound_after_start = 3;
      goals.own_pace = false;
      break;
    case PullPath::kRtmp:
      // The player joins the stream once it is published, as a viewer of a live stream does: the
      // sound from where it joined, the pictures from the key picture before.
      goals.from_the_start = false;
      // The connection, at most a second of analysis, and up to a key-picture interval of the
      // clip (a second) before the first picture; the sender sets the pace.
      goals.max_picture_after_start = 3;
      goals.max_sound_after_start = 2.5;
      goals.own_pace = false;
      // The server starts a viewer on the last key picture, up to a key-picture interval of the
      // clip older than the sound it sends with it, and the publisher's real-time pacing lets that
      // grow by a picture or two: the pictures lead their sound by so much at first, and the sound
      // may come that much after the first picture.
      goals.max_start_lead = 1.0 + 2.0 / fps;
      goals.max_start_spread = goals.max_start_lead;
      // The test knows when the publisher began, so the clip is placed by that: the first picture
      // may show the screen of up to a key-picture interval before, and the first sound carries
      // what the publisher sent from about the moment the player joined.
      goals.max_first_picture_age = goals.max_start_lead;
      goals.max_sound_made_after_start = kLiveOpening;
      break;
    case PullPath::kWhep:
      // The offer and answer, ICE and DTLS, and the first key picture of the fixture's encoder; the
      // fixture encodes again in real time, sets the pace, and may spend fewer bits on a busy
      // machine.
      goals.max_picture_after_start = 3;
      goals.max_sound_after_start = 3;
      goals.own_pace = false;
      goals.max_share_below_psnr = 0.05;
      // A WebRTC receiver starts its sound before its jitter buffer holds the player's minimum
      // delay (150 ms) and the packets in flight (20 ms each) and stretches what it plays until it
      // does: the first click comes late by up to that much after the first sound, and may lead
      // its flash by as much as the sound's delay grew after it.
      goals.opening_late = 0.15 + 2 * 0.02;
      goals.max_start_stretch = goals.opening_late;
      goals.start_stretch_discontinuities = 2;
      break;
  }
  return goals;
}

ContentGoals pullRateGoals(double fps, double rate) {
  ContentGoals goals = playbackGoals(fps);
  goals.rate = rate;
  toTheEnd(goals);
  // The tempo stage splices the tone every few tens of milliseconds, each splice spreading a
  // little of its energy, and may begin its output as far into the clip as its seek window, some
  // 20 ms of it.
  goals.purity_share = 0.85;
  goals.opening_early += 0.02 / rate;
  // Its splices by the waveform miss the tone's phase by up to a tenth of a period now and then, and
  // by more than its threshold now and then (its own test holds how often): one in any run.
  goals.tone_jump_periods = kTempoToneJumpPeriods;
  goals.pitch_between_splices = true;
  goals.path_discontinuities = 1;
  if (rate < 1) {
    // The display corrects the pictures only once they are off the sound by a picture's interval
    // of the clip (the larger of 40 ms and the interval, at most 100 ms), which is more of time
    // at a slower rate: up to that much the pictures may come late, the sound early.
    goals.av_early = std::max(0.04, std::min(0.1, 1.0 / fps / rate)) / rate;
  } else {
    // The tempo stage drops pieces of the sound, and a click with them.
    goals.path_lost_click_share = kClicksLostAtOneAndAHalf;
  }
  return goals;
}

ContentGoals pullRateWindowGoals(double fps, double rate) {
  ContentGoals goals = pullRateGoals(fps, rate);
  // The window ends before the clip does.
  goals.to_the_end = false;
  goals.max_end_shortfall = ContentGoals{}.max_end_shortfall;
  goals.max_sound_end_shortfall = ContentGoals{}.max_sound_end_shortfall;
  // What was played ahead at the old rate is heard within about a second of a change: the window
  // begins 2 s after it, on a stream that has played on.
  goals.from_the_start = false;
  goals.max_picture_after_start = 0.5;
  goals.max_sound_after_start = 0.5;
  goals.max_start_spread = 0.5;
  return goals;
}

}  // namespace test_support
