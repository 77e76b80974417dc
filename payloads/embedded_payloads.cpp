// The payloads the front end carries: byte arrays and counts that the
// assembler part of this library includes from the composed programs.
#include "payloads/update_payload.h"

extern "C" {
extern const std::uint8_t velmora_base_payload[];
extern const std::int32_t velmora_base_payload_count;
extern const std::uint8_t velmora_3dfx_payload[];
extern const std::int32_t velmora_3dfx_payload_count;
extern const std::uint8_t velmora_rendition_payload[];
extern const std::int32_t velmora_rendition_payload_count;
}

namespace velmora {

constinit const UpdatePayload BaseUpdatePayload{velmora_base_payload, &velmora_base_payload_count};
constinit const UpdatePayload ThreeDfxPayload{velmora_3dfx_payload, &velmora_3dfx_payload_count};
constinit const UpdatePayload RenditionPayload{velmora_rendition_payload, &velmora_rendition_payload_count};

}  // namespace velmora
