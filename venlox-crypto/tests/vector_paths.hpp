#pragma once
// A suite derived from OnEachVectorPath runs each of its tests once per path the processor
// has (portable, then AVX2), so vector files check both with the same expected bytes.
#include <gtest/gtest.h>

#include <string>

#include "venlox/crypto/vector_path.hpp"

namespace venlox::crypto::testing_paths {

class OnEachVectorPath : public ::testing::TestWithParam<VectorPath> {
 protected:
  void SetUp() override {
    was_portable_ = vector_path() == VectorPath::Portable;
    force_portable_path(GetParam() == VectorPath::Portable);
    ASSERT_EQ(vector_path(), GetParam());
  }
  void TearDown() override { force_portable_path(was_portable_); }

 private:
  bool was_portable_ = false;
};

inline std::string path_name(const ::testing::TestParamInfo<VectorPath>& info) {
  return std::string(vector_path_name(info.param));
}

}  // namespace venlox::crypto::testing_paths

#define VENLOX_ON_EACH_VECTOR_PATH(Suite)                                                                        \
  INSTANTIATE_TEST_SUITE_P(OnEachPath, Suite,                                                                     \
                           ::testing::ValuesIn(::venlox::crypto::available_vector_paths().begin(),               \
                                               ::venlox::crypto::available_vector_paths().end()),                \
                           ::venlox::crypto::testing_paths::path_name)
