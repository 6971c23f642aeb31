// The four-way and eight-way sponge runs against the one-at-a-time sponges: jobs of both
// rates and of different lengths share the lanes, and a job whose input is written while the
// run goes on waits for it without losing its state, lending its lane meanwhile.
#include <gtest/gtest.h>

#include <array>
#include <iostream>
#include <string>
#include <vector>

#include "keccak_x4.hpp"
#include "vector_path_state.hpp"
#include "venlox/crypto/keccak.hpp"
#include "venlox/crypto/vector_path.hpp"

namespace keccak_x4_test {

using namespace venlox::crypto;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 29 + seed);
  return v;
}

// A job that keeps `blocks` squeezed blocks, and after each one reveals `reveal` more bytes
// of another job's input.
struct Collect {
  std::size_t rate;
  std::size_t blocks;
  std::vector<std::uint8_t> out;
  std::size_t* revealed = nullptr;
  std::size_t reveal = 0;
  // Where the job writes its name once it has all its blocks.
  std::vector<std::string>* finished = nullptr;
  std::string name;
};

bool collect(void* context, const std::uint8_t* block) {
  auto& c = *static_cast<Collect*>(context);
  c.out.insert(c.out.end(), block, block + c.rate);
  if (c.revealed) *c.revealed += c.reveal;
  const bool done = c.out.size() == c.blocks * c.rate;
  if (done && c.finished) c.finished->push_back(c.name);
  return done;
}

std::size_t revealed_bytes(const void* context) { return *static_cast<const std::size_t*>(context); }

// A late input copied in as it is revealed: ready() reports what is there.
struct Reveal {
  const std::vector<std::uint8_t>* from;
  std::vector<std::uint8_t>* to;
  std::size_t* revealed;
};
std::size_t ready(const void* context) {
  const auto& r = *static_cast<const Reveal*>(context);
  const std::size_t n = std::min(*r.revealed, r.from->size());
  std::copy_n(r.from->begin(), n, r.to->begin());
  return n;
}

template <class Sponge>
std::vector<std::uint8_t> one_at_a_time(const std::vector<std::uint8_t>& in, std::size_t out_len) {
  Sponge sponge;
  sponge.absorb(in);
  std::vector<std::uint8_t> out(out_len);
  sponge.squeeze(out);
  return out;
}

// The run of each width: four lanes with AVX2, eight with AVX-512.
class KeccakRun : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    if (!avx2_available()) GTEST_SKIP() << "this processor has no AVX2";
    if (lanes() == 8 && !detail::avx512_usable()) GTEST_SKIP() << "this processor has no AVX-512";
  }
  static std::size_t lanes() { return GetParam(); }
  static void run(std::span<const detail::KeccakLaneJob> jobs) {
    if (lanes() == 8) return detail::keccak_x8_run(jobs);
    detail::keccak_x4_run(jobs);
  }
};

INSTANTIATE_TEST_SUITE_P(EachWidth, KeccakRun, ::testing::Values(std::size_t{4}, std::size_t{8}),
                         [](const auto& info) { return std::to_string(info.param) + "_lanes"; });

class KeccakX4Run : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!avx2_available()) GTEST_SKIP() << "this processor has no AVX2";
  }
};

TEST_P(KeccakRun, AWaitingSpongeKeepsItsStateWhileTheOthersRun) {
  // The waiting job goes first, so it holds a lane from the start; its 700 bytes come in
  // 90 at a time, one step per block of the SHAKE128 job, so it waits across many
  // permutations of the other lanes.
  const auto long_in = pattern(700, 3);
  std::vector<std::uint8_t> late_in(long_in.size(), 0);
  std::size_t revealed = 0;
  Collect late{Shake256::kRate, 1};
  Collect feeder{Shake128::kRate, 9, {}, &revealed, 90};
  const auto feeder_in = pattern(34, 11), short_in = pattern(66, 5), exact_in = pattern(Shake128::kRate, 9);
  Collect short_job{Shake256::kRate, 3}, exact{Shake128::kRate, 2};
  Reveal reveal{&long_in, &late_in, &revealed};
  const std::vector<detail::KeccakLaneJob> jobs = {
      {Shake256::kRate, 0x1F, late_in.data(), late_in.size(), collect, &late, ready, &reveal},
      {Shake128::kRate, 0x1F, feeder_in.data(), feeder_in.size(), collect, &feeder},
      {Shake256::kRate, 0x1F, short_in.data(), short_in.size(), collect, &short_job},
      {Shake128::kRate, 0x1F, exact_in.data(), exact_in.size(), collect, &exact},
  };
  run(jobs);
  EXPECT_EQ(late.out, one_at_a_time<Shake256>(long_in, Shake256::kRate));
  EXPECT_EQ(feeder.out, one_at_a_time<Shake128>(feeder_in, 9 * Shake128::kRate));
  EXPECT_EQ(short_job.out, one_at_a_time<Shake256>(short_in, 3 * Shake256::kRate));
  EXPECT_EQ(exact.out, one_at_a_time<Shake128>(exact_in, 2 * Shake128::kRate));
}

TEST_P(KeccakRun, AWaitingSpongeLendsItsLaneToAJobNotYetStarted) {
  // The waiting job and one long job fewer than there are lanes fill them; the job that
  // writes the waiting one's input comes next. Had the waiting job kept its lane, the writer
  // could only start once a long job ended.
  const auto waited_in = pattern(300, 4);
  std::vector<std::uint8_t> late_in(waited_in.size(), 0);
  std::size_t revealed = 0;
  std::vector<std::string> finished;
  Collect waiting{Shake256::kRate, 2, {}, nullptr, 0, &finished, "waiting"};
  Collect writer{Shake128::kRate, 2, {}, &revealed, 150, &finished, "writer"};
  std::vector<Collect> long_jobs;
  std::vector<std::string> expected_order = {"writer", "waiting"};
  for (std::size_t n = 1; n < lanes(); ++n) {
    const std::string name = "long " + std::to_string(n);
    long_jobs.push_back({Shake128::kRate, 12, {}, nullptr, 0, &finished, name});
    expected_order.push_back(name);
  }
  Reveal reveal{&waited_in, &late_in, &revealed};
  const auto long_in = pattern(50, 8), writer_in = pattern(20, 9);
  std::vector<detail::KeccakLaneJob> jobs = {
      {Shake256::kRate, 0x1F, late_in.data(), late_in.size(), collect, &waiting, ready, &reveal}};
  for (auto& job : long_jobs) jobs.push_back({Shake128::kRate, 0x1F, long_in.data(), long_in.size(), collect, &job});
  jobs.push_back({Shake128::kRate, 0x1F, writer_in.data(), writer_in.size(), collect, &writer});
  run(jobs);
  EXPECT_EQ(finished, expected_order);
  EXPECT_EQ(waiting.out, one_at_a_time<Shake256>(waited_in, 2 * Shake256::kRate));
  EXPECT_EQ(writer.out, one_at_a_time<Shake128>(writer_in, 2 * Shake128::kRate));
  for (const auto& job : long_jobs) EXPECT_EQ(job.out, one_at_a_time<Shake128>(long_in, 12 * Shake128::kRate));
}

TEST_P(KeccakRun, MoreJobsThanLanesEachGiveTheirOwnStream) {
  std::vector<std::vector<std::uint8_t>> inputs;
  std::vector<Collect> outs;
  outs.reserve(11);
  std::vector<detail::KeccakLaneJob> jobs;
  for (std::size_t i = 0; i < 11; ++i) {
    const std::size_t rate = i % 3 == 0 ? Shake128::kRate : Shake256::kRate;
    inputs.push_back(pattern(13 + 61 * i, static_cast<std::uint8_t>(i)));
    outs.push_back({rate, 1 + i % 4});
  }
  for (std::size_t i = 0; i < 11; ++i)
    jobs.push_back({outs[i].rate, 0x1F, inputs[i].data(), inputs[i].size(), collect, &outs[i]});
  run(jobs);
  for (std::size_t i = 0; i < 11; ++i) {
    SCOPED_TRACE(i);
    const std::size_t len = outs[i].blocks * outs[i].rate;
    EXPECT_EQ(outs[i].out, outs[i].rate == Shake128::kRate ? one_at_a_time<Shake128>(inputs[i], len)
                                                           : one_at_a_time<Shake256>(inputs[i], len));
  }
}

TEST_P(KeccakRun, AJobWaitingForInputNoJobWritesEndsTheRunUnfinished) {
  const auto in = pattern(300, 1), other_in = pattern(40, 2);
  std::size_t never = 100;
  Collect stuck{Shake256::kRate, 1}, other{Shake256::kRate, 2};
  const std::vector<detail::KeccakLaneJob> jobs = {
      {Shake256::kRate, 0x1F, in.data(), in.size(), collect, &stuck, revealed_bytes, &never},
      {Shake256::kRate, 0x1F, other_in.data(), other_in.size(), collect, &other},
  };
  run(jobs);
  EXPECT_TRUE(stuck.out.empty());
  EXPECT_EQ(other.out, one_at_a_time<Shake256>(other_in, 2 * Shake256::kRate));
}

// The plain AVX2 rounds run only on processors without AVX-512VL, so both compilations are
// checked here directly, lane by lane against the one-state permutation, from states whose
// lanes differ in every bit pattern chi and the rotations can mix up.
TEST_F(KeccakX4Run, EachCompilationOfTheRoundsPermutesAsTheOneStatePermutationDoes) {
  std::vector<detail::KeccakX4Rounds> compilations = {detail::KeccakX4Rounds::Avx2};
  if (detail::keccak_x4_best_rounds() == detail::KeccakX4Rounds::Avx512Vl)
    compilations.push_back(detail::KeccakX4Rounds::Avx512Vl);
  else
    std::cout << "this processor has no AVX-512VL: only the plain AVX2 rounds are checked\n";
  for (const auto rounds : compilations) {
    SCOPED_TRACE(static_cast<int>(rounds));
    std::array<std::array<std::uint64_t, 25>, 4> expected{};
    detail::KeccakX4 st;
    for (std::size_t s = 0; s < 4; ++s) {
      for (std::size_t i = 0; i < 25; ++i) {
        const std::uint64_t lane = s == 3 ? ~std::uint64_t{0} << i : 0x9E3779B97F4A7C15ull * (i + 1) * (s + 1) + s;
        expected[s][i] = lane;
        st.lanes[i][s] = lane;
      }
    }
    for (int step = 0; step < 3; ++step) {
      detail::keccak_x4_permute_with(st, rounds);
      for (std::size_t s = 0; s < 4; ++s) {
        keccak_f1600(expected[s]);
        for (std::size_t i = 0; i < 25; ++i) ASSERT_EQ(st.lanes[i][s], expected[s][i]) << "state " << s << " lane " << i;
      }
    }
  }
}

TEST(KeccakX8, PermutesEachStateAsTheOneStatePermutationDoes) {
  if (!detail::avx512_usable()) GTEST_SKIP() << "this processor has no AVX-512";
  std::array<std::array<std::uint64_t, 25>, 8> expected{};
  detail::KeccakX8 st;
  for (std::size_t s = 0; s < 8; ++s) {
    for (std::size_t i = 0; i < 25; ++i) {
      const std::uint64_t lane = s == 7 ? ~std::uint64_t{0} << i : 0x9E3779B97F4A7C15ull * (i + 1) * (s + 1) + s;
      expected[s][i] = lane;
      st.lanes[i][s] = lane;
    }
  }
  for (int step = 0; step < 3; ++step) {
    detail::keccak_x8_permute(st);
    for (std::size_t s = 0; s < 8; ++s) {
      keccak_f1600(expected[s]);
      for (std::size_t i = 0; i < 25; ++i) ASSERT_EQ(st.lanes[i][s], expected[s][i]) << "state " << s << " lane " << i;
    }
  }
}

}  // namespace keccak_x4_test
