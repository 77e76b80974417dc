// Stand-ins for the three embedded payloads, for the window's tests: shell
// scripts that print what the real patch programs print on success, fail
// like them when "adlib.mdi" is missing, and note in "payloads.log" that
// they ran.
#include <cstdint>

#include "payloads/update_payload.h"

namespace velmora {
namespace {

#define VELMORA_STAND_IN_SCRIPT(title, name)                                                   \
  "#!/bin/sh\n"                                                                                \
  "echo " name " >> payloads.log\n"                                                            \
  "printf '" title "\\n\\n'\n"                                                                 \
  "[ -e adlib.mdi ] || { echo \"couldn't find files to update\" >&2; exit 255; }\n"           \
  "printf 'patching _vx7700.exe ... '\n"                                                       \
  "echo completed\n"                                                                           \
  "printf '\\npatch successfully applied\\n'\n"

constexpr char kBase[] = VELMORA_STAND_IN_SCRIPT("update to VX7700 V2.0", "base");
constexpr char kThreeDfx[] = VELMORA_STAND_IN_SCRIPT("Velmora 2.0 to 3DFX update", "3dfx");
constexpr char kRendition[] = VELMORA_STAND_IN_SCRIPT("Velmora 2.0 to Rendition update", "rendition");

constexpr std::int32_t kBaseCount = sizeof kBase - 1;
constexpr std::int32_t kThreeDfxCount = sizeof kThreeDfx - 1;
constexpr std::int32_t kRenditionCount = sizeof kRendition - 1;

const std::uint8_t* Bytes(const char* text) { return reinterpret_cast<const std::uint8_t*>(text); }

}  // namespace

const UpdatePayload BaseUpdatePayload{Bytes(kBase), &kBaseCount};
const UpdatePayload ThreeDfxPayload{Bytes(kThreeDfx), &kThreeDfxCount};
const UpdatePayload RenditionPayload{Bytes(kRendition), &kRenditionCount};

}  // namespace velmora
