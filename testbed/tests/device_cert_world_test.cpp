// A published certificate stays with its device across the world's stored form, and a seed
// may carry one.
#include <gtest/gtest.h>

#include "venlox/testbed/world_store.hpp"

namespace venlox::testbed {
namespace {

// A device with a certificate and one without go through the stored form together, so both a kept
// value and a kept absence are checked.
TEST(DeviceCertWorld, TheStoredFormKeepsTheCertificateAndItsAbsence) {
  DsWorld world;
  DsDevice& certified = world.devices[{"u-1", "d-1"}];
  certified.mldsa_public_key = {1, 2, 3};
  certified.cert = DsDeviceCert{.device_cert = "c2ln",
                                .mls_signature_pub = "ZWQ=",
                                .mls_signature_pub_pq = "cHE=",
                                .cert_identity_version = 3,
                                .cert_issued_at = 1'700'000'000};
  // The key is new, so operator[] makes the device here with its cert left unset.
  world.devices[{"u-1", "d-2"}].name = "no certificate yet";

  // Dumping to text and parsing again means the values compared below are ones that survived as
  // JSON text, not only as an in-memory tree.
  auto read = world_from_json(nlohmann::json::parse(world_to_json(world).dump()));
  ASSERT_TRUE(read) << read.error();
  const DsDevice& back = read->devices.at({"u-1", "d-1"});
  EXPECT_EQ(back.mldsa_public_key, certified.mldsa_public_key);
  ASSERT_TRUE(back.cert);
  EXPECT_EQ(back.cert->device_cert, "c2ln");
  EXPECT_EQ(back.cert->mls_signature_pub, "ZWQ=");
  EXPECT_EQ(back.cert->mls_signature_pub_pq, "cHE=");
  EXPECT_EQ(back.cert->cert_identity_version, 3);
  EXPECT_EQ(back.cert->cert_issued_at, 1'700'000'000);
  EXPECT_FALSE(read->devices.at({"u-1", "d-2"}).cert);

  // The certificate's device_cert is the number 1 where a string belongs. Seeding has to fail with
  // an error that names the "cert" field in quotes.
  const nlohmann::json bad = {{"devices",
                               {{{"user_id", "u"}, {"device_id", "d"}, {"public_key", ""}, {"cert", {{"device_cert", 1}}}}}}};
  DsWorld seeded;
  auto error = seed_ds_world(seeded, bad);
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("\"cert\""), std::string::npos) << *error;
}

}  // namespace
}  // namespace venlox::testbed
