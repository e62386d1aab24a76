// Package files for the fakes: a file's content names its fields, and the
// fake package tool reads them from there, as a real one reads a file's
// own fields.
#pragma once

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/fake_fs.h"
#include "fakes/fake_package_manager.h"

namespace fakes {

inline std::string PackageFileContent(const std::string& name, const std::string& version,
                                      const std::string& arch = "all") {
  return "package " + name + " " + version + " " + arch + "\n";
}

// Lets `pm`'s tool read package files from `files`, and its download put
// both packages at the version asked for into the download directory; only
// the versions in `offered` when that is not empty, as a repository that
// no longer offers the others.
inline void ServePackageFiles(FakePackageManager& pm, FakeFileSystem& files, std::set<std::string> offered = {}) {
  pm.onReadFile = [&files](const std::string& path) -> platform::Result<packagemanager::PackageFileFields> {
    auto content = files.ReadFile(path, 4096);
    if (!content) return std::unexpected(content.error());
    std::istringstream in(*content);
    std::string word;
    packagemanager::PackageFileFields f;
    if (!(in >> word >> f.name >> f.version >> f.arch) || word != "package") {
      return std::unexpected(platform::Errorf("%s: not a package file", {path}));
    }
    return f;
  };
  pm.onDownload = [&pm, &files, offered](const std::string& version,
                                         const std::string& dir) -> platform::Result<std::vector<std::string>> {
    if (!offered.empty() && !offered.contains(version)) {
      return std::unexpected(platform::Errorf("failed to download %s %s: not offered", {pm.GetPackageName(), version}));
    }
    std::vector<std::string> names = {pm.GetPackageName()};
    for (const auto& dep : pm.GetDependencyNames()) names.push_back(dep);
    std::vector<std::string> paths;
    for (const auto& name : names) {
      paths.push_back(dir + "/" + name + "-" + version + ".pkg");
      files.AddFile(paths.back(), PackageFileContent(name, version));
    }
    return paths;
  };
}

// The calls of `pm` without the reading of files, whose paths are random.
inline std::vector<std::string> ToolCallsWithoutReads(const FakePackageManager& pm) {
  std::vector<std::string> calls;
  for (const auto& call : pm.calls) {
    if (!call.starts_with("ReadPackageFile ")) calls.push_back(call);
  }
  return calls;
}

}  // namespace fakes
