// The run's seams. Tests replace them; the defaults are the real thing.
#pragma once

#include <functional>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/fs.h"

namespace watcher {

// Every file access of the run and its actions.
extern platform::FileSystem* fs;
// Every clock reading of the run and its actions.
extern platform::Clock now;
// Every report of the run and its actions; sends the error to the
// error-reporting service before it returns.
extern std::function<void(const platform::Error&)> reportError;

}  // namespace watcher
