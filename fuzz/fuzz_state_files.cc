// The state files' content, as the update and the downgrade read it: the
// rollback version file and the downgrade marker.
//
// The first byte says which files exist, which tool answers fail and which
// action runs; the rest holds, separated by NUL bytes, the rollback file's
// content, the marker's content, the installed version and the latest
// version. Invariants: a version read from a file is its content with the
// surrounding white space (ASCII and Unicode) trimmed and nothing else; the
// downgrade installs exactly that version, only when the marker is absent
// and the file is not empty, and records the version it left; the update
// installs only when the latest version is new and not the one the marker
// names, then drops the marker and records the version it replaced; no
// install happens that would leave a version too long for a state file; the
// rollback file is never changed by a downgrade, and nothing is written
// when nothing is installed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "fakes/fake_fs.h"
#include "fakes/fake_package_manager.h"
#include "platform/log.h"
#include "watcher/crashcheck.h"
#include "watcher/handles.h"
#include "watcher/store.h"
#include "watcher/update.h"

namespace {

constexpr char kRollback[] = "/usr/share/zavik-php-opts/rollback_version";
constexpr char kMarker[] = "/usr/share/zavik-php-opts/downgrade_version";

// White space as the state files are read: ASCII's and Unicode's, each as
// its UTF-8 bytes.
constexpr std::string_view kSpaces[] = {
    " ",           "\t",          "\n",          "\v",          "\f",          "\r",          "\xC2\x85",
    "\xC2\xA0",    "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

std::string Trimmed(std::string_view text) {
  for (bool cut = true; cut;) {
    cut = false;
    for (const std::string_view space : kSpaces) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        cut = true;
      }
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        cut = true;
      }
    }
  }
  return std::string(text);
}

struct Input {
  bool rollback_exists, marker_exists, current_fails, latest_fails, latest_says_none, tool_fails, update;
  std::string rollback, marker, current, latest;
};

Input Parse(const uint8_t* data, size_t size) {
  const uint8_t k = data[0];
  Input in{(k & 1) != 0, (k & 2) != 0, (k & 4) != 0, (k & 8) != 0, (k & 16) != 0, (k & 32) != 0, (k & 64) != 0,
           {}, {}, {}, {}};
  std::string* fields[] = {&in.rollback, &in.marker, &in.current, &in.latest};
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t from = 0;
  for (std::string* field : fields) {
    if (from > rest.size()) break;
    const size_t nul = rest.find('\0', from);
    *field = std::string(rest.substr(from, nul == std::string_view::npos ? std::string_view::npos : nul - from));
    from = nul == std::string_view::npos ? rest.size() + 1 : nul + 1;
  }
  return in;
}

std::optional<std::string> ContentOf(const fakes::FakeFileSystem& fake, const char* path) {
  if (!fake.Exists(path)) return std::nullopt;
  return fake.Content(path);
}

size_t CountCalls(const fakes::FakePackageManager& pm, std::string_view prefix) {
  size_t n = 0;
  for (const std::string& call : pm.calls) n += call.starts_with(prefix) ? 1 : 0;
  return n;
}

void CheckDowngrade(const Input& in, fakes::FakeFileSystem& fake, fakes::FakePackageManager& pm) {
  const auto rollback_before = ContentOf(fake, kRollback);
  const auto marker_before = ContentOf(fake, kMarker);
  watcher::PackageStore store(watcher::kPackageStore, pm);
  const platform::Status done = watcher::downgrade(kRollback, kMarker, pm, store);
  FUZZ_CHECK(ContentOf(fake, kRollback) == rollback_before);

  std::optional<std::string> installed;
  if (in.marker_exists) {
    FUZZ_CHECK(done.has_value() && pm.calls.empty());
  } else if (in.current_fails) {
    FUZZ_CHECK(!done && done.error().Message().starts_with("failed to get version: "));
  } else if (!in.rollback_exists || in.rollback.size() > watcher::kMaxStateFileBytes) {
    FUZZ_CHECK(!done && done.error().Message().starts_with(std::string("failed to read ") + kRollback + ": "));
  } else if (in.rollback.empty()) {
    FUZZ_CHECK(!done && done.error().Message() == std::string("missing rollback version in ") + kRollback);
  } else if (Trimmed(in.rollback) == in.current) {
    FUZZ_CHECK(done.has_value());
  } else if (in.current.size() > watcher::kMaxStateFileBytes) {
    // The marker could not hold the version left.
    FUZZ_CHECK(!done && done.error().Message().starts_with("installed version is "));
  } else {
    installed = Trimmed(in.rollback);
  }
  FUZZ_CHECK(CountCalls(pm, "DowngradeToVersion ") == (installed ? 1u : 0u));
  if (!installed) {
    FUZZ_CHECK(ContentOf(fake, kMarker) == marker_before);
    return;
  }
  FUZZ_CHECK(pm.Called("DowngradeToVersion " + *installed));
  if (in.tool_fails) {
    FUZZ_CHECK(!done && done.error().Message().starts_with("failed to downgrade: "));
    FUZZ_CHECK(ContentOf(fake, kMarker) == marker_before);
  } else {
    FUZZ_CHECK(done.has_value());
    FUZZ_CHECK(ContentOf(fake, kMarker) == in.current);
  }
}

void CheckUpdate(const Input& in, fakes::FakeFileSystem& fake, fakes::FakePackageManager& pm) {
  const auto rollback_before = ContentOf(fake, kRollback);
  const auto marker_before = ContentOf(fake, kMarker);
  watcher::PackageStore store(watcher::kPackageStore, pm);
  const platform::Status done = watcher::update(kRollback, kMarker, pm, store);
  // What the update goes on with when the installed version is not known.
  const std::string current = in.current_fails ? std::string() : in.current;

  bool install = false;
  if (in.latest_fails) {
    FUZZ_CHECK(done.has_value() == in.latest_says_none);
  } else if (in.latest.empty()) {
    FUZZ_CHECK(!done && done.error().Message() == "failed to get latest available version");
  } else if (in.latest == current) {
    FUZZ_CHECK(done.has_value());
  } else if (current.size() > watcher::kMaxStateFileBytes || in.latest.size() > watcher::kMaxStateFileBytes) {
    // One of them could not be read back from a state file.
    FUZZ_CHECK(!done && done.error().Message().ends_with(" a state file holds"));
  } else if (!in.marker_exists) {
    install = true;
  } else if (in.marker.size() > watcher::kMaxStateFileBytes) {
    FUZZ_CHECK(!done && done.error().Message().starts_with(std::string("failed to read file ") + kMarker + ": "));
  } else if (Trimmed(in.marker) == in.latest) {
    FUZZ_CHECK(done.has_value());
  } else {
    install = true;
  }
  FUZZ_CHECK(CountCalls(pm, "UpdatePackage") == (install ? 1u : 0u));
  FUZZ_CHECK(CountCalls(pm, "DowngradeToVersion") == 0);
  if (!install || in.tool_fails) {
    if (install) FUZZ_CHECK(!done && done.error().Message().starts_with("failed to update package: "));
    FUZZ_CHECK(ContentOf(fake, kRollback) == rollback_before);
    FUZZ_CHECK(ContentOf(fake, kMarker) == marker_before);
    return;
  }
  FUZZ_CHECK(done.has_value());
  FUZZ_CHECK(!fake.Exists(kMarker));
  FUZZ_CHECK(ContentOf(fake, kRollback) == (current.empty() ? rollback_before : std::optional(current)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const bool quiet = [] {
    platform::SetLogSink(nullptr);
    return true;
  }();
  static_cast<void>(quiet);
  const Input in = Parse(data, size);
  fakes::FakeFileSystem fake;
  fake.AddDir("/usr/share/zavik-php-opts");
  if (in.rollback_exists) fake.AddFile(kRollback, in.rollback);
  if (in.marker_exists) fake.AddFile(kMarker, in.marker);
  watcher::fs = &fake;
  std::vector<std::string> reports;
  watcher::reportError = [&reports](const platform::Error& e) { reports.push_back(e.Message()); };

  fakes::FakePackageManager pm;
  pm.current = in.current_fails ? platform::Result<std::string>(std::unexpected(platform::Error::New("rpm failed")))
                                : platform::Result<std::string>(in.current);
  if (in.latest_fails) {
    pm.latest = std::unexpected(in.latest_says_none ? platform::Errorf("yum: %w", {packagemanager::ErrNoNewerVersion})
                                                    : platform::Error::New("yum failed"));
  } else {
    pm.latest = in.latest;
  }
  if (in.tool_fails) {
    pm.updateResult = std::unexpected(platform::Error::New("install failed"));
    pm.downgradeResult = std::unexpected(platform::Error::New("install failed"));
  }
  if (in.update) {
    CheckUpdate(in, fake, pm);
  } else {
    CheckDowngrade(in, fake, pm);
  }
  // Every write went through: the only reports say that a version's package
  // files could not be kept, as the fake offers none.
  for (const std::string& report : reports) FUZZ_CHECK(report.starts_with("cannot keep the package files of "));
  watcher::reportError = nullptr;
  return 0;
}
