#include "watcher/handles.h"

namespace watcher {

platform::FileSystem* fs = &platform::OsFileSystem();
platform::Clock now = platform::SystemNow;

}  // namespace watcher
