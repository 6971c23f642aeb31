// Many X25519 multiplications at once (x25519_each, x25519_public_keys) against RFC 7748's
// answers and against the one-at-a-time functions, on each vector path: on the AVX2 path of a
// processor with AVX-512 IFMA they run eight ladders side by side, on the portable one each
// goes through libsodium.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "vector_paths.hpp"
#include "vectors.hpp"
#include "venlox/crypto/x25519.hpp"
#include "x25519_lanes.hpp"

namespace vc = venlox::crypto;
namespace ts = venlox::testsupport;

namespace {

class X25519Each : public vc::testing_paths::OnEachVectorPath {};

std::vector<vc::ByteView> views(const std::vector<vc::Bytes>& keys) {
  return std::vector<vc::ByteView>(keys.begin(), keys.end());
}

vc::Bytes random_bytes(std::size_t n) {
  vc::Bytes b(n);
  randombytes_buf(b.data(), b.size());
  return b;
}

// RFC 7748 section 5.2's two multiplications and section 6.1's agreement, in one call.
TEST_P(X25519Each, GivesTheRfc7748Answers) {
  struct Case {
    const char *scalar, *u, *result;
  };
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  std::vector<vc::Bytes> scalars, points;
  for (const auto& c : cases) {
    scalars.push_back(ts::from_hex(c.scalar));
    points.push_back(ts::from_hex(c.u));
  }
  const auto shared = vc::x25519_each(views(scalars), views(points));
  ASSERT_EQ(shared.size(), std::size(cases));
  for (std::size_t i = 0; i < shared.size(); ++i) EXPECT_EQ(ts::to_hex(shared[i].value().view()), cases[i].result) << i;
  const auto pubs = vc::x25519_public_keys(views({scalars[2], scalars[3]}));
  EXPECT_EQ(ts::to_hex(pubs[0].value()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(ts::to_hex(pubs[1].value()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
}

// RFC 7748 section 5.2's iteration: k and u start as 9, each round k becomes the result and u
// the old k; the answers after one and after 1,000 rounds are published. Each round is asked
// eight times in one call, which fills the lanes.
TEST_P(X25519Each, IteratesToTheRfc7748Answers) {
  vc::Bytes k(32, 0), u(32, 0);
  k[0] = u[0] = 9;
  for (int round = 1; round <= 1000; ++round) {
    const std::vector<vc::Bytes> ks(8, k), us(8, u);
    const auto r = vc::x25519_each(views(ks), views(us));
    const auto single = vc::x25519(k, u).value();
    for (const auto& each : r) ASSERT_EQ(ts::to_hex(each.value().view()), ts::to_hex(single.view())) << round;
    u = k;
    k.assign(single.view().begin(), single.view().end());
    if (round == 1) {
      EXPECT_EQ(ts::to_hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(ts::to_hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// Every item answers as the single call does, whatever its neighbours in the lanes are: keys
// of the wrong length, low-order and non-canonical points (u of p - 1, p, p + 1, with the top
// bit set), and batch sizes around the eight lanes (a short last group goes to the lanes or,
// with one or two items, to the single calls).
TEST_P(X25519Each, EachItemAnswersAsTheSingleCall) {
  const std::vector<vc::Bytes> odd_points = {
      vc::Bytes(32, 0),
      ts::from_hex("0100000000000000000000000000000000000000000000000000000000000000"),
      ts::from_hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"),
      ts::from_hex("5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157"),
      ts::from_hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
      ts::from_hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
      ts::from_hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"),
      ts::from_hex("0900000000000000000000000000000000000000000000000000000000000080"),
      vc::Bytes(31, 9),
  };
  for (std::size_t count : {1u, 2u, 3u, 7u, 8u, 9u, 11u, 17u, 40u}) {
    std::vector<vc::Bytes> scalars, points;
    for (std::size_t i = 0; i < count; ++i) {
      scalars.push_back(i % 13 == 5 ? vc::Bytes(33, 1) : random_bytes(32));
      points.push_back(i % 3 == 1 ? odd_points[i % odd_points.size()] : random_bytes(32));
    }
    const auto shared = vc::x25519_each(views(scalars), views(points));
    const auto pubs = vc::x25519_public_keys(views(scalars));
    ASSERT_EQ(shared.size(), count);
    ASSERT_EQ(pubs.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
      const auto single = vc::x25519(scalars[i], points[i]);
      ASSERT_EQ(shared[i].has_value(), single.has_value()) << count << " " << i;
      if (single) {
        EXPECT_EQ(ts::to_hex(shared[i]->view()), ts::to_hex(single->view())) << count << " " << i;
      } else {
        EXPECT_EQ(shared[i].error(), single.error()) << count << " " << i;
      }
      const auto pub = vc::x25519_public_key(scalars[i]);
      ASSERT_EQ(pubs[i].has_value(), pub.has_value()) << count << " " << i;
      if (pub) {
        EXPECT_EQ(ts::to_hex(*pubs[i]), ts::to_hex(*pub)) << count << " " << i;
      }
    }
  }
  // Spans of different lengths are a caller's mistake, refused item by item.
  const auto mismatched = vc::x25519_each(views({random_bytes(32), random_bytes(32)}), views({random_bytes(32)}));
  ASSERT_EQ(mismatched.size(), 2u);
  EXPECT_EQ(mismatched[1].error(), vc::CryptoError::InvalidLength);
}

VENLOX_ON_EACH_VECTOR_PATH(X25519Each);

// The little-endian bytes of sum(limbs[i] * 2^(51 i)) mod 2^255 - 19: the lanes' limbs are
// carried but not reduced below p. Plain arithmetic on 33 bytes, as a check needs no speed.
vc::Bytes value_mod_p(const std::array<std::uint64_t, 5>& limbs) {
  std::vector<int> v(33, 0);
  for (int i = 0; i < 5; ++i)
    for (int b = 0; b < 64; ++b) {
      if (!(limbs[i] >> b & 1)) continue;
      int at = (51 * i + b) / 8, add = 1 << ((51 * i + b) % 8);
      for (; add != 0 && at < 33; ++at) {
        v[at] += add;
        add = v[at] >> 8;
        v[at] &= 0xff;
      }
    }
  std::vector<int> p(33, 0xff);
  p[0] = 0xed;
  p[31] = 0x7f;
  p[32] = 0;
  const auto at_least_p = [&] {
    for (int i = 32; i >= 0; --i)
      if (v[i] != p[i]) return v[i] > p[i];
    return true;
  };
  while (at_least_p()) {
    int borrow = 0;
    for (int i = 0; i < 33; ++i) {
      v[i] -= p[i] + borrow;
      borrow = v[i] < 0;
      if (borrow) v[i] += 256;
    }
  }
  return vc::Bytes(v.begin(), v.begin() + 32);
}

// The eight-lane ladder itself, against libsodium lane by lane, each lane with a scalar and a
// point of its own (edge scalars among them: the clamping's fixed bits must come out the same).
TEST(X25519Lanes, EveryLaneIsItsOwnLadder) {
  if (!vc::detail::x25519_lanes_usable()) GTEST_SKIP() << "no AVX-512 IFMA here";
  namespace d = vc::detail;
  for (int round = 0; round < 50; ++round) {
    std::array<d::X25519Scalar, d::kX25519Lanes> scalars{};
    std::array<d::X25519Limbs, d::kX25519Lanes> points{}, out{};
    std::array<vc::Bytes, d::kX25519Lanes> scalar_bytes, point_bytes;
    for (std::size_t lane = 0; lane < d::kX25519Lanes; ++lane) {
      vc::Bytes k = round == 0 ? vc::Bytes(32, lane % 2 ? 0xff : 0x00) : random_bytes(32);
      k[0] &= 248;
      k[31] = (k[31] & 127) | 64;
      vc::Bytes u = random_bytes(32);
      u[31] &= 127;
      for (int w = 0; w < 4; ++w)
        for (int b = 7; b >= 0; --b) scalars[lane][w] = (scalars[lane][w] << 8) | k[8 * w + b];
      // 51-bit limbs of u.
      for (int bit = 0; bit < 255; ++bit)
        if (u[bit / 8] >> (bit % 8) & 1) points[lane][bit / 51] |= std::uint64_t{1} << (bit % 51);
      scalar_bytes[lane] = std::move(k);
      point_bytes[lane] = std::move(u);
    }
    d::x25519_ladder_lanes(scalars, points, out);
    for (std::size_t lane = 0; lane < d::kX25519Lanes; ++lane) {
      unsigned char expected[32];
      ASSERT_EQ(crypto_scalarmult_curve25519(expected, scalar_bytes[lane].data(), point_bytes[lane].data()), 0);
      EXPECT_EQ(ts::to_hex(value_mod_p(out[lane])), ts::to_hex(vc::ByteView(expected, 32))) << round << " " << lane;
    }
  }
}

}  // namespace
