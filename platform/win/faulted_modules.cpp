#include "platform/win/faulted_modules.h"

#include <cstddef>
#include <vector>

#include "platform/compiler.h"
#include "platform/win/loaded_image.h"
#include "platform/win/module_tracking.h"
#include "platform/win/session_state.h"

namespace platform {
namespace win {

namespace {

// Modules the library faulted on, by the range of their image.
struct FaultedImage {
  ImageRange image;
  std::uint32_t unloads;  // UnloadsReported() when last known to be the same image
};
std::vector<FaultedImage> gFaulted;

TUPO_NEVER_INSTRUMENT bool Contains(const ImageRange& image, std::uint64_t address) {
  return address >= image.start && address < image.end;
}

}  // namespace

TUPO_NEVER_INSTRUMENT bool MayAsk(std::uint64_t address) {
  if (LibraryGivenUp()) return false;
  if (gFaulted.empty()) return true;
  const std::uint32_t unloads = UnloadsReported();
  for (std::size_t i = 0; i < gFaulted.size(); ++i) {
    FaultedImage& faulted = gFaulted[i];
    if (faulted.unloads != unloads) {
      // Modules came and went since: the image may be another one now.
      ImageRange now;
      if (!QueryImage(faulted.image.start, now) || now.start != faulted.image.start ||
          now.end != faulted.image.end || now.timeStamp != faulted.image.timeStamp) {
        gFaulted.erase(gFaulted.begin() + static_cast<std::ptrdiff_t>(i--));
        continue;
      }
      faulted.unloads = unloads;
    }
    if (Contains(faulted.image, address)) return false;
  }
  return true;
}

// The module that holds the address is asked nothing more (an address in
// no image stands for itself).
TUPO_NEVER_INSTRUMENT void RememberFault(std::uint64_t address) {
  FaultedImage faulted;
  if (!QueryImage(address, faulted.image)) faulted.image = ImageRange{address, address + 1, 0};
  faulted.unloads = UnloadsReported();
  try {
    gFaulted.push_back(faulted);
  } catch (...) {
    // Without memory for the record the library is asked nothing more at all.
    GiveUpLibrary();
  }
}

void ForgetFaultedModules() { gFaulted.clear(); }

}  // namespace win
}  // namespace platform
