#include "trigger/alert_reader.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "trigger/alert_search.h"

namespace trigger {

namespace {

constexpr size_t kSeparatorSize = kAlertSeparator.size();
// A record followed by another must fit with the next separator.
constexpr size_t kMaxGap = kMaxUnconsumed - kSeparatorSize;
// The longest last record: one byte short of a full buffer.
constexpr size_t kMaxLast = kMaxUnconsumed - 1;
// Distance between the separators that prove the gaps; about half of kMaxGap
// so that the probe almost always lands within the limit.
constexpr size_t kGapProbe = 32 * 1024;
// Bytes kept when the rest is dropped: a separator may begin among them.
constexpr size_t kKeep = kSeparatorSize - 1;

// The buffer holds the retained bytes [lo_, end_). Reading the open record
// (from its separator at record_ on), lo_ is record_; every record that ends
// before the last separator in the buffer is closed and can be judged. Before
// the first separator, and while a record already known to be too long is
// skipped, only the last kKeep bytes are retained. Before each read the
// retained bytes move to just in front of kMaxUnconsumed, so that every read
// lands on a page boundary: an unaligned destination slows the kernel's copy
// by about a sixth.
class ModuleRecordReader {
 public:
  ModuleRecordReader(platform::File& file, const std::function<void(std::string_view)>& visit, size_t block_size)
      : file_(file),
        visit_(visit),
        block_size_(block_size),
        buf_(static_cast<char*>(::operator new(kMaxUnconsumed + block_size, kAlignment))) {}

  platform::Error Run() {
    for (;;) {
      MoveRetainedToFront();
      auto n = file_.Read(std::span<char>(buf_.get() + end_, block_size_));
      if (!n || *n == 0) {
        Finish();
        return platform::ErrorOf(n);
      }
      end_ += *n;
      Advance();
    }
  }

 private:
  static constexpr std::align_val_t kAlignment{4096};
  struct Free {
    void operator()(char* p) const { ::operator delete(p, kAlignment); }
  };
  enum class State { kBeforeFirst, kInRecord, kSkipping };

  void MoveRetainedToFront() {
    if (end_ == kMaxUnconsumed) return;
    const size_t size = end_ - lo_;  // at most kMaxLast: Advance drops the rest
    const size_t new_lo = kMaxUnconsumed - size;
    std::memmove(buf_.get() + new_lo, buf_.get() + lo_, size);
    record_ = record_ - lo_ + new_lo;
    lo_ = new_lo;
    end_ = kMaxUnconsumed;
  }

  // Handles the bytes just read behind kMaxUnconsumed.
  void Advance() {
    // A separator not seen before ends in the new bytes.
    const size_t fresh = std::max(lo_, kMaxUnconsumed - kKeep);
    if (state_ != State::kInRecord) {
      // The first separator, or the one that ends the record being skipped.
      const size_t next = FindSeparator(buf_.get(), fresh, end_);
      if (next == kNotFound) {
        lo_ = end_ - std::min(kKeep, end_ - lo_);
        record_ = lo_;
        return;
      }
      state_ = State::kInRecord;
      record_ = next;
      lo_ = next;
    }
    const size_t last = FindLastSeparator(buf_.get(), std::max(fresh, record_ + kSeparatorSize), end_);
    if (last != kNotFound) {
      VisitClosedRecords(record_, last);
      record_ = last;
      lo_ = last;
    }
    if (end_ - record_ > kMaxLast) {
      // Too long whether another record follows it or not.
      state_ = State::kSkipping;
      lo_ = end_ - kKeep;
      record_ = lo_;
    }
  }

  // The records that begin at `start` and at every separator before `last`
  // are closed: visits those that fit, skipping the others.
  void VisitClosedRecords(size_t start, size_t last) {
    for (;;) {
      const size_t too_long = FirstTooLong(start, last);
      VisitHits(start, too_long);
      if (too_long == last) return;
      start = FindSeparator(buf_.get(), too_long + kSeparatorSize, last + kSeparatorSize);
    }
  }

  // Gives the start of the first record from `start` on (a separator) that
  // is too long, or `last` when all records before `last` fit.
  size_t FirstTooLong(size_t start, size_t last) const {
    size_t next_from = start + kSeparatorSize;  // where the record after `start` may end
    while (last - start > kMaxGap) {
      size_t probe = FindSeparator(buf_.get(), std::max(next_from, start + kGapProbe), last + kSeparatorSize);
      if (probe - start > kMaxGap) {
        // Some record between the two may be too long: step one record.
        probe = FindSeparator(buf_.get(), next_from, last + kSeparatorSize);
        if (probe - start > kMaxGap) return start;
      }
      start = probe;
      next_from = probe + kSeparatorSize;
    }
    return last;
  }

  // Visits each record from `start` (a separator) up to `limit` (a record
  // start) that holds the marker.
  void VisitHits(size_t start, size_t limit) {
    const char* s = buf_.get();
    size_t pos = start + kSeparatorSize;
    while (pos < limit) {
      // The marker shares no byte with the separator, so a hit lies wholly
      // inside one record, and after that record's separator.
      const size_t hit = FindModuleMarker(s, pos, limit);
      if (hit == kNotFound) return;
      const size_t begin = FindLastSeparator(s, start, hit);
      const size_t stop = FindSeparator(s, hit + kModuleMarker.size(), limit + kSeparatorSize);
      visit_(std::string_view(s + begin, stop - begin));
      pos = stop;
    }
  }

  // At the end of the input the open record is the last one; Advance skips
  // it once it passes the 65,535 bytes that the last record may have.
  void Finish() {
    if (state_ != State::kInRecord) return;
    const char* s = buf_.get();
    if (FindModuleMarker(s, record_ + kSeparatorSize, end_) != kNotFound) {
      visit_(std::string_view(s + record_, end_ - record_));
    }
  }

  platform::File& file_;
  const std::function<void(std::string_view)>& visit_;
  const size_t block_size_;
  std::unique_ptr<char[], Free> buf_;
  State state_ = State::kBeforeFirst;
  size_t lo_ = kMaxUnconsumed;
  size_t end_ = kMaxUnconsumed;
  // Where the open record's separator begins (kInRecord); lo_ otherwise.
  size_t record_ = kMaxUnconsumed;
};

}  // namespace

platform::Error ReadModuleRecords(platform::File& file, const std::function<void(std::string_view)>& visit,
                                  size_t block_size) {
  return ModuleRecordReader(file, visit, std::max<size_t>(block_size, 1)).Run();
}

}  // namespace trigger
