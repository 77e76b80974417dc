// The program-aware plan taken from a real diff of a program and its next
// release: its map sends each old reference to where the new program holds
// it, and the old program predicted through the map holds there what the
// new one does.
#include "composer/diff/code_plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "composer/diff/diff.h"
#include "stream/code/code_predictor.h"
#include "stream/code/testing/test_programs.h"

namespace velmora::composer::diff {
namespace {

namespace programs = stream::code::testing;
using programs::Container;
using programs::ProgramShape;

using programs::kContainers;

// A release-like change, and the share of the old references (percent) the
// prediction must hold as the new program does: a removed function takes
// along its own references and those to it, and its callers are laid out
// anew without their calls to it.
struct Change {
  std::string name;
  std::function<ProgramShape(const ProgramShape&)> apply;
  std::size_t least_right;
};

const Change kChanges[] = {
    {"function inserted", [](const ProgramShape& s) { return programs::with_function_inserted(s, 17, 77); }, 99},
    {"function removed", [](const ProgramShape& s) { return programs::with_function_removed(s, 23); }, 90},
    {"function moved", [](const ProgramShape& s) { return programs::with_function_moved(s, 40, 5); }, 100},
    {"data grown", [](const ProgramShape& s) { return programs::with_data_grown(s, 2, 200); }, 100},
};

std::optional<stream::code::ProgramView> view_of(std::span<const std::uint8_t> bytes) {
  stream::ProgramSpan file(bytes);
  return stream::code::read_program_view(file);
}

// The address the file offset `offset` is loaded at in `view`.
std::uint64_t address_at(const stream::code::ProgramView& view, std::uint64_t offset) {
  const stream::code::Segment* s = view.segment_at(offset);
  EXPECT_NE(s, nullptr) << "offset " << offset << " is not loaded";
  return s != nullptr ? stream::code::ProgramView::address_of(*s, offset) : 0;
}

// A reference field of the new program: its file offset and width.
struct Field {
  std::uint64_t at;
  unsigned width;
};

TEST(CodePlan, ThePredictedOldProgramHoldsTheNewReferences) {
  const ProgramShape shape = programs::sample_shape(60, 21);
  for (const Container c : kContainers) {
    for (const Change& change : kChanges) {
      SCOPED_TRACE(std::string(programs::container_name(c)) + ", " + change.name);
      const programs::Program old = programs::build_mapped_program(c, shape);
      const programs::Program neu = programs::build_mapped_program(c, change.apply(shape));
      const std::vector<DeltaEdit> diff = edits(old.bytes, neu.bytes, {}, stream::StreamForm::compact);
      const auto plan = plan_code(old.bytes, neu.bytes, diff);
      ASSERT_TRUE(plan.has_value());
      const auto new_view = view_of(neu.bytes);
      ASSERT_TRUE(new_view.has_value());

      std::vector<std::uint8_t> predicted(old.bytes.size());
      stream::code::predict_stretch(plan->view, plan->map, old.bytes, 0, old.bytes.size(), predicted.data());
      const unsigned absolute_width = c == Container::elf64 || c == Container::pe64 ? 8 : 4;
      std::map<std::uint64_t, Field> new_fields;  // by address
      for (const programs::Reference& r : neu.map.references)
        new_fields[address_at(*new_view, r.at)] = {r.at, r.kind == programs::Reference::Kind::relative ? 4 : absolute_width};
      std::size_t right = 0;
      for (const programs::Reference& r : old.map.references) {
        const auto field = new_fields.find(plan->map.project(address_at(plan->view, r.at), plan->view));
        if (field == new_fields.end()) continue;
        const auto at = static_cast<std::ptrdiff_t>(r.at);
        right += std::equal(predicted.begin() + at, predicted.begin() + at + field->second.width,
                            neu.bytes.begin() + static_cast<std::ptrdiff_t>(field->second.at));
      }
      EXPECT_GE(right * 100, old.map.references.size() * change.least_right)
          << right << " of " << old.map.references.size() << " references";
    }
  }
}

// No plan where the view can't serve both sides.
TEST(CodePlan, NoPlanWithoutTwoProgramsOfOneMachine) {
  const ProgramShape shape = programs::sample_shape(12, 4);
  const std::vector<std::uint8_t> elf64 = programs::build_program(Container::elf64, shape);
  const std::vector<std::uint8_t> pe32 = programs::build_program(Container::pe32, shape);
  const std::vector<std::uint8_t> pe64 = programs::build_program(Container::pe64, shape);
  std::vector<std::uint8_t> text(elf64.size(), 'x');
  struct Case {
    std::string name;
    const std::vector<std::uint8_t>& old;
    const std::vector<std::uint8_t>& neu;
  };
  const Case cases[] = {
      {"old is no program", text, elf64},
      {"new is no program", elf64, text},
      {"x86 to x86-64", pe32, pe64},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_FALSE(plan_code(k.old, k.neu, edits(k.old, k.neu, {}, stream::StreamForm::compact)).has_value());
  }
}

}  // namespace
}  // namespace velmora::composer::diff
