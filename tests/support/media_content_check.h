#ifndef TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_CHECK_H_
#define TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_CHECK_H_

#include <map>
#include <string>
#include <vector>

#include "tests/support/media_content_evidence.h"
#include "tests/support/media_content_figures.h"
#include "tests/support/media_content_goals.h"

namespace test_support {

// What a content test makes of one run of a path: judged within the goals' bounds and what the
// run's evidence earned near each event, or not judged where the evidence went past a cap.
struct ContentVerdict {
  bool judged = true;
  // Each piece of evidence past its cap, with the cap: why the run was not judged.
  std::vector<std::string> beyond_caps;
  // Every goal missed that no load excuses (the tone's pitch and purity, the pictures' stamps and
  // colours, events that came twice, the source's own clicks), judged or not.
  std::vector<std::string> missed_at_any_load;
  // Every other goal missed, with the figure and the bound (also where the run was not judged).
  std::vector<std::string> missed;
  // Each allowance the evidence earned, and the evidence of the span measured.
  std::vector<std::string> allowed;
  std::string evidence;
  bool passed() const { return missed_at_any_load.empty() && judged && missed.empty(); }
  std::string describe() const;
};

// The lag a stage kept where a stall near it left silence, by click number: from each pair of
// clicks between which a stall left silence on, the delay grown there (at most that silence), for
// as long as the delay still holds it, at most the goals' cap in all. Empty without evidence.
std::map<int64_t, double> keptLag(const ContentFigures& figures, const ContentGoals& goals, const RunEvidence& evidence);

// How long after the first picture the settled run begins under `goals`: the goals' own, or later
// where the pictures led their sound at the start and the lead has yet to close.
double settleSecondsFor(const ContentFigures& figures, const ContentGoals& goals);

ContentVerdict checkContent(const ContentFigures& figures, const ContentGoals& goals, const RunEvidence& evidence = {});

// A tone of its own on a span of the output (measureToneSpan()): its pitch, its jumps, and the
// silence and holes the path added, against the goals and the run's stalls near the span (the
// source's come out `sound_delay` after they held the source).
ContentVerdict checkToneSpan(const ToneSpan& span, const ContentGoals& goals, const RunEvidence& evidence,
                             double sound_delay);

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_CHECK_H_
