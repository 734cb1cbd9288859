#include "platform/module_file.h"

// Natively no module is loaded from an image file tupo could read.
namespace platform {

std::unique_ptr<ModuleFile> OpenModuleFile(std::uint64_t, std::uint64_t& base, std::uint64_t& size) {
  base = size = 0;
  return nullptr;
}


}  // namespace platform
