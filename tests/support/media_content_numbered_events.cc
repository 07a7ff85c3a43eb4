/*
 * Gives clicks and flashes whole numbers from codes that repeat, then matches two streams by those
 * numbers. numberEvents() unwraps the codes and fills gaps from the spacing; keepNumbersMade()
 * drops numbers that don't fit and sends the rest through numberEvents() again. pairByNumber()
 * groups both lists with byNumber(), picks one copy a side for a shared number, and sorts the rest
 * into missing partners and spare copies. The groups hold pointers into the caller's lists, which
 * must stay unchanged while a pairing runs.
 */
#include "tests/support/media_content_numbered_events.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>

#include "tests/support/media_content_event_code.h"

namespace test_support {
namespace {

constexpr int kMaxInferredPeriods = 4;
constexpr size_t kMaxListed = 12;

// Sorts its own copy, so the caller's order stands. An even count gives the mean of the middle
// two: 10, 20, 40 and 80 give 30.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Every copy of each number; a read copy hides the inferred ones of its number.
std::map<int64_t, std::vector<const NumberedEvent*>> byNumber(const std::vector<NumberedEvent>& events,
                                                              int* unnumbered, int* duplicates,
                                                              std::vector<NumberedEvent>* extra) {
  std::map<int64_t, std::vector<const NumberedEvent*>> out;
  for (const NumberedEvent& event : events) {
    if (!event.number) {
      ++*unnumbered;
      continue;
    }
    out[*event.number].push_back(&event);
  }
  for (auto& [number, copies] : out) {
    if (copies.size() < 2) continue;
    *duplicates += static_cast<int>(copies.size()) - 1;
    const bool any_read = std::any_of(copies.begin(), copies.end(), [](const NumberedEvent* e) { return !e->inferred; });
    // With no read copy there is nothing to prefer, so the inferred copies all stay and
    // pairByNumber() chooses among them by offset.
    if (!any_read) continue;
    std::vector<const NumberedEvent*> read;
    for (const NumberedEvent* copy : copies) {
      if (copy->inferred) {
        extra->push_back(*copy);
      } else {
        read.push_back(copy);
      }
    }
    copies = read;
  }
  return out;
}

std::string timeText(double seconds) {
  char text[32];
  snprintf(text, sizeof(text), "%.3f", seconds);
  return text;
}

}  // namespace

std::vector<NumberedEvent> numberEvents(const std::vector<double>& times, const std::vector<std::optional<int>>& codes,
                                        double period_seconds, const std::vector<double>& spans) {
  std::vector<NumberedEvent> events(times.size());
  std::optional<size_t> previous;
  for (size_t i = 0; i < times.size(); ++i) {
    events[i].time = times[i];
    if (i < spans.size()) events[i].span = spans[i];
    if (i >= codes.size() || !codes[i]) continue;
    int64_t number = *codes[i];
    if (previous) {
      // The whole number with this residue nearest to where the spacing puts it.
      const int64_t expected =
          *events[*previous].number + std::llround((times[i] - times[*previous]) / period_seconds);
      // The multiple of kEventNumbers at or just below expected; the double remainder keeps this
      // true for negative values. Were kEventNumbers 64, expected 130 gives base 128, and code 62
      // first becomes 190, which is 60 too far and drops to 126.
      const int64_t base = expected - ((expected % kEventNumbers) + kEventNumbers) % kEventNumbers;
      number += base;
      if (number - expected > kEventNumbers / 2) number -= kEventNumbers;
      if (expected - number > kEventNumbers / 2) number += kEventNumbers;
    }
    events[i].number = number;
    previous = i;
  }
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].number) continue;
    const NumberedEvent* nearest = nullptr;
    for (const NumberedEvent& other : events) {
      // Inferred numbers are passed over because this loop writes them into the same list:
      // counting from one would stretch the limit on periods.
      if (!other.number || other.inferred) continue;
      if (nearest == nullptr || std::abs(other.time - events[i].time) < std::abs(nearest->time - events[i].time)) {
        nearest = &other;
      }
    }
    if (nearest == nullptr) continue;
    const double periods = (events[i].time - nearest->time) / period_seconds;
    const double whole = std::round(periods);
    // With a period of 1 s and #7 read at 7.0 s, an event at 9.1 s becomes #9, while one at 9.4 s
    // is 0.4 off and stays unnumbered. A stray event 0.1 s from #7 rounds to no periods and
    // becomes #7 too, a duplicate that byNumber() sets aside.
    if (std::abs(periods - whole) < 0.25 && std::abs(whole) <= kMaxInferredPeriods) {
      events[i].number = *nearest->number + static_cast<int64_t>(whole);
      events[i].inferred = true;
    }
  }
  return events;
}

std::vector<NumberedEvent> keepNumbersMade(const std::vector<NumberedEvent>& events, const std::set<int64_t>& made,
                                           double period_seconds) {
  if (made.empty()) return events;
  // Within one stream the events keep their spacing, but for a jump of its timing that moves all
  // that follow (a player holding its first pictures back until their sound has caught up): a
  // read number lies less than a period from where the one before it or the one after it puts it.
  // A code damaged into another number that passed its check (one the source never made, or that
  // of another event) agrees with neither.
  std::vector<size_t> read;
  for (size_t i = 0; i < events.size(); ++i) {
    // Inferred numbers are left out as they may rest on a bad code; numberEvents() works them out
    // again below.
    if (events[i].number && !events[i].inferred && made.count(*events[i].number)) read.push_back(i);
  }
  auto agree = [&](size_t a, size_t b) {
    const double apart = static_cast<double>(*events[a].number - *events[b].number);
    // At a 1 s period, #6 coming 1.6 s after #5 is 0.6 off and agrees; coming 3 s after, it is 2
    // off and does not.
    return std::abs(apart - (events[a].time - events[b].time) / period_seconds) < 1;
  };
  std::set<size_t> kept;
  for (size_t k = 0; k < read.size(); ++k) {
    const bool with_before = k > 0 && agree(read[k], read[k - 1]);
    const bool with_after = k + 1 < read.size() && agree(read[k], read[k + 1]);
    // One agreeing neighbour is enough, so an event beside a jump can be kept by its other side. A
    // lone read number has nothing to be tested against and is kept.
    if (read.size() == 1 || with_before || with_after) kept.insert(read[k]);
  }
  std::vector<double> times, spans;
  std::vector<std::optional<int>> codes;
  for (size_t i = 0; i < events.size(); ++i) {
    times.push_back(events[i].time);
    spans.push_back(events[i].span);
    if (kept.count(i)) {
      // Back to a code from 0 to kEventNumbers - 1, the form numberEvents() takes. A dropped event
      // goes in as unread but keeps its time and span.
      codes.push_back(static_cast<int>(((*events[i].number % kEventNumbers) + kEventNumbers) % kEventNumbers));
    } else {
      codes.push_back(std::nullopt);
    }
  }
  return numberEvents(times, codes, period_seconds, spans);
}

std::vector<NumberedEvent> sourceEvents(const std::vector<std::pair<int64_t, double>>& numbered_times) {
  std::vector<NumberedEvent> events;
  events.reserve(numbered_times.size());
  // The fields go in NumberedEvent's order, time before number, the reverse of the pair. The
  // number counts as read and the time as exact.
  for (const auto& [number, time] : numbered_times) events.push_back({time, number, false, 0});
  return events;
}

std::vector<double> EventPairing::offsets() const {
  std::vector<double> out;
  out.reserve(pairs.size());
  for (const EventPair& pair : pairs) out.push_back(pair.offset());
  return out;
}

std::string EventPairing::describe() const {
  std::ostringstream out;
  out << pairs.size() << " pairs by number, offsets ms:";
  for (const EventPair& pair : pairs) out << " #" << pair.number << ":" << std::lround(pair.offset() * 1000);
  out << " (median " << std::lround(median_offset * 1000) << ", " << std::lround(min_offset * 1000) << ".."
      << std::lround(max_offset * 1000) << ")";
  auto list = [&](const char* what, const std::vector<NumberedEvent>& events) {
    if (events.empty()) return;
    out << "; " << events.size() << " " << what << ":";
    for (size_t i = 0; i < events.size() && i < kMaxListed; ++i) {
      out << " ";
      if (events[i].number) out << "#" << *events[i].number << "@";
      out << timeText(events[i].time);
    }
  };
  list("without a partner in the second list", without_second);
  list("without a partner in the first list", without_first);
  if (unnumbered_first + unnumbered_second > 0) {
    out << "; unnumbered: " << unnumbered_first << " first, " << unnumbered_second << " second";
  }
  if (duplicates > 0) out << "; " << duplicates << " numbers seen twice";
  list("copies left unpaired in the first list", extra_first);
  list("copies left unpaired in the second list", extra_second);
  if (beyond_reach > 0) out << "; " << beyond_reach << " numbers farther apart than the reach";
  return out.str();
}

EventPairing pairByNumber(const std::vector<NumberedEvent>& first, const std::vector<NumberedEvent>& second,
                          const EventPairingOptions& options) {
  EventPairing result;
  const auto firsts = byNumber(first, &result.unnumbered_first, &result.duplicates, &result.extra_first);
  const auto seconds = byNumber(second, &result.unnumbered_second, &result.duplicates, &result.extra_second);
  // A number seen more than once in a list is paired copy by copy: the two copies whose offset is
  // nearest the usual one of the numbers seen once, so a stray copy far from its place (a sound
  // played twice at the start, say) neither hides the real one nor makes its offset.
  std::vector<double> single_offsets;
  for (const auto& [number, copies] : firsts) {
    const auto partner = seconds.find(number);
    // Numbers with one copy on both sides leave no choice of offset, so they set the usual one;
    // pairs beyond the reach are kept from pulling it.
    if (partner == seconds.end() || copies.size() != 1 || partner->second.size() != 1) continue;
    const double offset = partner->second.front()->time - copies.front()->time;
    if (std::abs(offset) <= options.reach_seconds) single_offsets.push_back(offset);
  }
  const double usual = median(single_offsets);
  std::vector<const NumberedEvent*> alone_first, alone_second;
  for (const auto& [number, copies] : firsts) {
    const auto partner = seconds.find(number);
    if (partner == seconds.end()) {
      // The first copy stands for the number, so several copies still count as one missing
      // partner.
      alone_first.push_back(copies.front());
      for (size_t i = 1; i < copies.size(); ++i) result.extra_first.push_back(*copies[i]);
      continue;
    }
    const NumberedEvent* a = copies.front();
    const NumberedEvent* b = partner->second.front();
    for (const NumberedEvent* x : copies) {
      for (const NumberedEvent* y : partner->second) {
        // With a usual offset of 0.1 s and the first event at 3.0 s, a second copy at 3.1 s is 0
        // off and beats one at 0.4 s, which is 2.7 off. On a tie the earlier choice stays.
        if (std::abs(y->time - x->time - usual) < std::abs(b->time - a->time - usual)) a = x, b = y;
      }
    }
    for (const NumberedEvent* x : copies) {
      if (x != a) result.extra_first.push_back(*x);
    }
    for (const NumberedEvent* y : partner->second) {
      if (y != b) result.extra_second.push_back(*y);
    }
    if (std::abs(b->time - a->time) > options.reach_seconds) {
      ++result.beyond_reach;
      alone_first.push_back(a);
      alone_second.push_back(b);
    } else {
      result.pairs.push_back({number, a->time, b->time, a->span, b->span});
    }
  }
  for (const auto& [number, copies] : seconds) {
    if (firsts.find(number) != firsts.end()) continue;
    alone_second.push_back(copies.front());
    for (size_t i = 1; i < copies.size(); ++i) result.extra_second.push_back(*copies[i]);
  }
  const std::vector<double> offsets = result.offsets();
  // Taken afresh over the final pairs, so numbers with several copies count too. With no pairs the
  // three offsets stay 0.
  result.median_offset = median(offsets);
  if (!offsets.empty()) {
    result.min_offset = *std::min_element(offsets.begin(), offsets.end());
    result.max_offset = *std::max_element(offsets.begin(), offsets.end());
  }
  for (const NumberedEvent* event : alone_first) {
    // Moved to the second list's timeline before the test: with from at 10 s and a median of 0.2
    // s, an event at 9.9 s belongs at 10.1 s and counts as missing its partner.
    const double there = event->time + result.median_offset;
    if (there >= options.from && there <= options.to) result.without_second.push_back(*event);
  }
  for (const NumberedEvent* event : alone_second) {
    if (event->time >= options.from && event->time <= options.to) result.without_first.push_back(*event);
  }
  // These lists were filled by number, the extras in two rounds, so they are put in time order
  // here; the pairs keep the map's number order.
  auto by_time = [](const NumberedEvent& a, const NumberedEvent& b) { return a.time < b.time; };
  std::sort(result.without_first.begin(), result.without_first.end(), by_time);
  std::sort(result.without_second.begin(), result.without_second.end(), by_time);
  std::sort(result.extra_first.begin(), result.extra_first.end(), by_time);
  std::sort(result.extra_second.begin(), result.extra_second.end(), by_time);
  return result;
}

}  // namespace test_support
