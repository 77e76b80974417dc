// An update payload: one complete patch program (the applier's image with its
// patch stream appended), embedded read-only in the front end, with its byte
// count stored as a variable of its own beside it and read when the payload
// is used.
#pragma once

#include <cstdint>

namespace velmora {

struct UpdatePayload {
  const std::uint8_t* bytes;
  const std::int32_t* count;
};

// The three payloads the front end carries (defined by the embedding object
// that the build assembles from build/payloads/*.exe).
extern const UpdatePayload BaseUpdatePayload;
extern const UpdatePayload ThreeDfxPayload;
extern const UpdatePayload RenditionPayload;

}  // namespace velmora
