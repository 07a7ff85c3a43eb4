#ifndef TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_NUMBERED_EVENTS_H_
#define TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_NUMBERED_EVENTS_H_

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace test_support {

// A click or a flash where it came out, and its number: the source counts its events from 0.
struct NumberedEvent {
  double time = 0;
  // Nullopt when its code could not be read and no read neighbour gives it.
  std::optional<int64_t> number;
  // The number was not read from this event but counted from a neighbour's (its code was torn).
  bool inferred = false;
  // How precisely the time is known (a flash lies between two pictures); 0 when to the sample.
  double span = 0;
};

// Events at `times` with the numbers read from their codes (modulo kEventNumbers, nullopt where
// unreadable) made whole: read numbers are unwrapped in time order from the first one's (a run
// starts below kEventNumbers), and an unread event takes the number of the nearest read one plus
// the events between them at `period_seconds` apart, when it lies within a quarter period of that
// place and at most four periods away. Within one stream the spacing of events is steady, so this
// never confuses one event with another, as pairing two streams by nearness does.
std::vector<NumberedEvent> numberEvents(const std::vector<double>& times, const std::vector<std::optional<int>>& codes,
                                        double period_seconds = 1, const std::vector<double>& spans = {});

// `events` numbered again with only the numbers in `made` taken as read, and only those that lie
// less than a period from where the read number before or the one after puts them (a stream keeps
// its events' spacing, but for a jump that moves all that follow): a code that a damage turned into another
// number, and that its check let pass, is no number, and its event takes one by its place as an
// unread one does (numberEvents()). `made` empty: unchanged.
std::vector<NumberedEvent> keepNumbersMade(const std::vector<NumberedEvent>& events, const std::set<int64_t>& made,
                                           double period_seconds = 1);

// Events of a source with their own numbers (AvSyncEvent's clicks or flashes, say).
std::vector<NumberedEvent> sourceEvents(const std::vector<std::pair<int64_t, double>>& numbered_times);

// Farther apart than this, two events of the same number are not taken for each other: well
// beyond any delay or offset a test bounds, so every offset it can see is measured whole.
inline constexpr double kPairingReachSeconds = 5;

struct EventPairingOptions {
  double reach_seconds = kPairingReachSeconds;
  // Where both lists were looked at, on the second list's timeline: an event without a partner
  // counts as missing its partner when the partner would have come inside [from, to] (for an
  // event of the first list, its time plus the pairs' median offset).
  double from = -std::numeric_limits<double>::infinity();
  double to = std::numeric_limits<double>::infinity();
};

struct EventPair {
  int64_t number = 0;
  double first = 0;
  double second = 0;
  // How precisely each time is known (NumberedEvent::span): the offset holds within half of each.
  double first_span = 0;
  double second_span = 0;
  double offset() const { return second - first; }
  double uncertainty() const { return (first_span + second_span) / 2; }
};

// Two lists of events paired by number: a flash and its click, a source event and where it came
// out.
struct EventPairing {
  std::vector<EventPair> pairs;  // in the order of their numbers
  // Events of one list whose partner never came (inside the window of the options).
  std::vector<NumberedEvent> without_second;
  std::vector<NumberedEvent> without_first;
  int unnumbered_first = 0;
  int unnumbered_second = 0;
  // Events of a list with a number another of its events had already.
  int duplicates = 0;
  // Those copies, left out of the pairs: an inferred one where a read one has its number, else
  // the one farther from the usual offset.
  std::vector<NumberedEvent> extra_first;
  std::vector<NumberedEvent> extra_second;
  // Pairs of the same number farther apart than the reach: left unpaired.
  int beyond_reach = 0;
  double median_offset = 0;
  double min_offset = 0;
  double max_offset = 0;
  std::vector<double> offsets() const;
  int missing() const { return static_cast<int>(without_first.size() + without_second.size()); }
  std::string describe() const;
};

EventPairing pairByNumber(const std::vector<NumberedEvent>& first, const std::vector<NumberedEvent>& second,
                          const EventPairingOptions& options = {});

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_NUMBERED_EVENTS_H_
