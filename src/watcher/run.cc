#include "watcher/run.h"

namespace watcher {

int Main(int, char**) { return 0; }

}  // namespace watcher
