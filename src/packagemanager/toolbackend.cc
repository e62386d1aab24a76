/*
 * Gives the backends one way to run a tool and word its failure. runTool runs the program through
 * the owned runner. checked turns the result into the output, or into an error formatted with the
 * package name, the output and the tool error. queryVersion and outcome adapt that result to a
 * trimmed version or to a plain status.
 */
#include "packagemanager/toolbackend.h"

#include "platform/text.h"

namespace packagemanager {

ToolBackend::ToolBackend(std::string packageName, std::vector<std::string> dependencyNames,
                         std::unique_ptr<utils::ExecCommander> runner)
    : PackageName(std::move(packageName)),
      DependencyNames(std::move(dependencyNames)),
      execCommand(std::move(runner)) {}

platform::Result<std::string> ToolBackend::runTool(std::string_view format, const std::string& program,
                                                   const std::vector<std::string>& args) {
  return checked(format, execCommand->ExecCommand(program, args));
}

platform::Result<std::string> ToolBackend::checked(std::string_view format, utils::CommandResult run) const {
  // The three values fill the format in this order. With %v rather than %w, the tool error appears
  // in the text but is not kept as a cause.
  if (run.error) return std::unexpected(platform::Errorf(format, {PackageName, run.output, run.error}));
  return std::move(run.output);
}

platform::Result<std::string> ToolBackend::queryVersion(const std::string& program,
                                                        const std::vector<std::string>& args) {
  auto output = runTool("failed to get version of %s: output: %s, error: %v", program, args);
  if (!output) return output;
  return std::string(platform::TrimSpace(*output));
}

platform::Status outcome(const platform::Result<std::string>& run) {
  if (!run) return std::unexpected(run.error());
  return {};
}

}  // namespace packagemanager
