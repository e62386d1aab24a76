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
// Distance between the separators that prove the gaps; about half of kMaxGap
// so that the probe almost always lands within the limit.
constexpr size_t kGapProbe = 32 * 1024;

// The buffer holds the open record from its start (`lo_`: the file's first
// byte until a second separator is seen, then that record's separator) up to
// `end_`. Every record that ends before the last separator in the buffer is
// closed and can be judged. Before each read the open record moves to just in
// front of kMaxUnconsumed, so that every read lands on a page boundary: an
// unaligned destination slows the kernel's copy by about a sixth.
class ModuleRecordReader {
 public:
  ModuleRecordReader(platform::File& file, const std::function<void(std::string_view)>& visit, size_t block_size)
      : file_(file),
        visit_(visit),
        block_size_(block_size),
        buf_(static_cast<char*>(::operator new(kMaxUnconsumed + block_size, kAlignment))) {}

  void Run() {
    for (;;) {
      MoveOpenRecordToFront();
      auto n = file_.Read(std::span<char>(buf_.get() + end_, block_size_));
      if (!n || *n == 0) {
        Finish();
        return;
      }
      end_ += *n;
      if (!Advance()) return;
    }
  }

 private:
  static constexpr std::align_val_t kAlignment{4096};
  struct Free {
    void operator()(char* p) const { ::operator delete(p, kAlignment); }
  };

  void MoveOpenRecordToFront() {
    if (end_ == kMaxUnconsumed) return;
    const size_t size = end_ - lo_;  // below kMaxUnconsumed: Advance stops otherwise
    const size_t new_lo = kMaxUnconsumed - size;
    std::memmove(buf_.get() + new_lo, buf_.get() + lo_, size);
    record_ = record_ - lo_ + new_lo;
    lo_ = new_lo;
    end_ = kMaxUnconsumed;
  }

  // Handles the bytes just read behind kMaxUnconsumed. False when reading is
  // over.
  bool Advance() {
    // A separator not seen before ends in the new bytes.
    size_t from = std::max(lo_, kMaxUnconsumed - (kSeparatorSize - 1));
    if (!seen_first_) {
      const size_t first = FindSeparator(buf_.get(), from, end_);
      if (first == kNotFound) return end_ - lo_ < kMaxUnconsumed;
      seen_first_ = true;
      record_ = first;
    }
    from = std::max(from, record_ + kSeparatorSize);
    const size_t last = FindLastSeparator(buf_.get(), from, end_);
    if (last == kNotFound) return end_ - lo_ < kMaxUnconsumed;

    const size_t limit = FirstTooLong(last);
    VisitHits(limit);
    if (limit != last) return false;
    lo_ = last;
    record_ = last;
    return end_ - lo_ < kMaxUnconsumed;
  }

  // The records that begin at lo_ (the open record) and at every separator
  // up to `last` are closed. Gives the start of the first of them that is too
  // long, or `last` when all fit.
  size_t FirstTooLong(size_t last) const {
    size_t start = lo_;
    size_t next_from = record_ + kSeparatorSize;  // where the record after `start` may begin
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

  // Visits each record before `limit` (a record start) that holds the marker.
  void VisitHits(size_t limit) {
    const char* s = buf_.get();
    size_t pos = record_ + kSeparatorSize;
    while (pos < limit) {
      // The marker shares no byte with the separator, so a hit lies wholly
      // inside one record, and after that record's separator.
      const size_t hit = FindModuleMarker(s, pos, limit);
      if (hit == kNotFound) return;
      const size_t begin = FindLastSeparator(s, record_, hit);
      const size_t stop = FindSeparator(s, hit + kModuleMarker.size(), limit + kSeparatorSize);
      visit_(std::string_view(s + begin, stop - begin));
      pos = stop;
    }
  }

  // At the end of the input the open record is the last one. Advance stops
  // before it reaches kMaxUnconsumed bytes, so it is within the 65,535 that
  // the last record may have.
  void Finish() {
    if (!seen_first_) return;
    const char* s = buf_.get();
    if (FindModuleMarker(s, record_ + kSeparatorSize, end_) != kNotFound) {
      visit_(std::string_view(s + record_, end_ - record_));
    }
  }

  platform::File& file_;
  const std::function<void(std::string_view)>& visit_;
  const size_t block_size_;
  std::unique_ptr<char[], Free> buf_;
  size_t lo_ = kMaxUnconsumed;
  size_t end_ = kMaxUnconsumed;
  bool seen_first_ = false;
  // Where the open record's separator begins: lo_, except for the first
  // record, which may have bytes in front of it.
  size_t record_ = kMaxUnconsumed;
};

}  // namespace

void ReadModuleRecords(platform::File& file, const std::function<void(std::string_view)>& visit, size_t block_size) {
  ModuleRecordReader(file, visit, std::max<size_t>(block_size, 1)).Run();
}

}  // namespace trigger
