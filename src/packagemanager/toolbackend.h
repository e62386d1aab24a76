// What the two backends share: the package with its dependencies, the
// runner of their tools, and a tool run whose failure names the package.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packagemanager/packagemanager.h"
#include "utils/execcommand.h"

namespace packagemanager {

class ToolBackend : public PackageManager {
 public:
  // The program makes backends through NewPackageManager; tests hand in
  // their own runner here.
  ToolBackend(std::string packageName, std::vector<std::string> dependencyNames,
              std::unique_ptr<utils::ExecCommander> runner);

  std::string GetPackageName() const final { return PackageName; }

  const std::string PackageName;
  const std::vector<std::string> DependencyNames;

 protected:
  // Runs `program` with `args` and gives its output. When the tool fails:
  // the error `format`, filled with PackageName, the output and the tool
  // error, as every backend message that names the package is worded.
  platform::Result<std::string> runTool(std::string_view format, const std::string& program,
                                        const std::vector<std::string>& args);
  // The output of a finished run, or its failure worded as runTool words it.
  platform::Result<std::string> checked(std::string_view format, utils::CommandResult run) const;
  // The output of a version query, trimmed of white space. Fails with
  // "failed to get version of %s: output: %s, error: %v".
  platform::Result<std::string> queryVersion(const std::string& program, const std::vector<std::string>& args);

  const std::unique_ptr<utils::ExecCommander> execCommand;
};

// The outcome of a tool run whose output is not needed.
platform::Status outcome(const platform::Result<std::string>& run);

}  // namespace packagemanager
