#include "internal/windowswfp/fakefwp/fakefwp.h"

#include <gtest/gtest.h>

#include "internal/windowswfp/wfp_guids.h"

namespace numir::windowswfp {
namespace fakefwp_test {

using fakefwp::Platform;

const abi::FwpApi& api() { return *Platform::Api(); }

// A dynamic session owns what it adds, which is what the lifetime test relies on. A failed open is
// recorded without stopping the test, and the handle then returned is whatever the call left in h,
// null to begin with.
void* OpenSession(bool dynamic) {
  abi::FWPM_SESSION0 s{};
  s.flags = dynamic ? abi::FWPM_SESSION_FLAG_DYNAMIC : 0;
  void* h = nullptr;
  EXPECT_EQ(api().FwpmEngineOpen0(nullptr, abi::RPC_C_AUTHN_DEFAULT, nullptr, &s, &h), 0u);
  return h;
}

uint32_t AddProvider(void* h, const GUID& key, bool persistent) {
  abi::FWPM_PROVIDER0 p{};
  p.providerKey = key;
  p.flags = persistent ? abi::FWPM_PROVIDER_FLAG_PERSISTENT : 0;
  return api().FwpmProviderAdd0(h, &p, nullptr);
}

// The provider is passed on by pointer, so the caller's GUID has to live through the call.
uint32_t AddSubLayer(void* h, const GUID& key, GUID* provider, bool persistent) {
  abi::FWPM_SUBLAYER0 s{};
  s.subLayerKey = key;
  s.providerKey = provider;
  s.flags = persistent ? abi::FWPM_SUBLAYER_FLAG_PERSISTENT : 0;
  s.weight = 10;
  return api().FwpmSubLayerAdd0(h, &s, nullptr);
}

// Without a condition the count is zero and the filter covers whatever reaches its layer. The new
// filter's id is dropped, because these tests name filters by key.
uint32_t AddFilter(void* h, const GUID& key, const GUID& layer, const GUID& sub,
                   abi::FWPM_FILTER_CONDITION0* cond = nullptr, uint32_t flags = 0) {
  abi::FWPM_FILTER0 f{};
  f.filterKey = key;
  f.layerKey = layer;
  f.subLayerKey = sub;
  f.flags = flags;
  f.action.type = abi::FWP_ACTION_BLOCK;
  f.numFilterConditions = cond != nullptr ? 1 : 0;
  f.filterCondition = cond;
  uint64_t id = 0;
  return api().FwpmFilterAdd0(h, &f, nullptr, &id);
}

// The result codes the engine relies on, as the platform documents them.
TEST(StandIn, ResultCodesOfAddsDeletesAndTransactions) {
  Platform p;
  void* h = OpenSession(false);
  GUID prov = DeriveGUID("t: provider");
  GUID sub = DeriveGUID("t: sublayer");
  ASSERT_EQ(AddProvider(h, prov, true), 0u);
  EXPECT_EQ(AddProvider(h, prov, true), abi::FWP_E_ALREADY_EXISTS);
  ASSERT_EQ(AddSubLayer(h, sub, &prov, true), 0u);
  EXPECT_EQ(AddSubLayer(h, sub, &prov, true), abi::FWP_E_ALREADY_EXISTS);
  GUID missing = DeriveGUID("t: missing");
  // The sublayer key is a fresh one, so the unknown provider is the one thing left to refuse.
  EXPECT_EQ(AddSubLayer(h, DeriveGUID("t: s2"), &missing, true), abi::FWP_E_PROVIDER_NOT_FOUND);

  GUID f1 = DeriveGUID("t: f1");
  ASSERT_EQ(AddFilter(h, f1, keys::kLayerAleAuthConnectV4, sub), 0u);
  EXPECT_EQ(AddFilter(h, f1, keys::kLayerAleAuthConnectV4, sub), abi::FWP_E_ALREADY_EXISTS);
  // The same unused GUID stands first for a layer and then for a sublayer, each time with the
  // other key valid, so each code is tied to one cause.
  EXPECT_EQ(AddFilter(h, DeriveGUID("t: f2"), missing, sub), abi::FWP_E_LAYER_NOT_FOUND);
  EXPECT_EQ(AddFilter(h, DeriveGUID("t: f3"), keys::kLayerAleAuthConnectV4, missing),
            abi::FWP_E_SUBLAYER_NOT_FOUND);
  // An IPv4 address condition on an IPv6 layer has the wrong data type.
  abi::FWP_V4_ADDR_AND_MASK v4{0x0A000000, 0xFF000000};
  abi::FWPM_FILTER_CONDITION0 c{};
  c.fieldKey = keys::kCondIPRemoteAddress;
  c.matchType = abi::FWP_MATCH_EQUAL;
  c.conditionValue.type = abi::FWP_V4_ADDR_MASK;
  c.conditionValue.v4AddrMask = &v4;
  EXPECT_EQ(AddFilter(h, DeriveGUID("t: f4"), keys::kLayerAleAuthConnectV6, sub, &c),
            abi::FWP_E_TYPE_MISMATCH);
  // Reusing the key the IPv6 layer has just refused also shows that the refusal left nothing
  // behind; otherwise this would report an existing object.
  EXPECT_EQ(AddFilter(h, DeriveGUID("t: f4"), keys::kLayerAleAuthConnectV4, sub, &c), 0u);

  EXPECT_EQ(api().FwpmFilterDeleteById0(h, 1), abi::FWP_E_FILTER_NOT_FOUND);
  EXPECT_EQ(api().FwpmSubLayerDeleteByKey0(h, &missing), abi::FWP_E_SUBLAYER_NOT_FOUND);
  EXPECT_EQ(api().FwpmProviderDeleteByKey0(h, &missing), abi::FWP_E_PROVIDER_NOT_FOUND);
  // The filters f1 and f4 still refer to this sublayer, so it can't go before they do.
  EXPECT_EQ(api().FwpmSubLayerDeleteByKey0(h, &sub), abi::FWP_E_IN_USE);

  EXPECT_EQ(api().FwpmTransactionCommit0(h), abi::FWP_E_NO_TXN_IN_PROGRESS);
  ASSERT_EQ(api().FwpmTransactionBegin0(h, 0), 0u);
  // A second begin gets a different code depending on who asks: the session that holds the
  // transaction is told it has one, another session waits for it and times out.
  EXPECT_EQ(api().FwpmTransactionBegin0(h, 0), abi::FWP_E_TXN_IN_PROGRESS);
  void* other = OpenSession(false);
  EXPECT_EQ(api().FwpmTransactionBegin0(other, 0), abi::FWP_E_TIMEOUT);
  // A single add outside an explicit transaction needs the same lock, so it times out as well.
  EXPECT_EQ(AddFilter(other, DeriveGUID("t: f5"), keys::kLayerAleAuthConnectV4, sub),
            abi::FWP_E_TIMEOUT);
  EXPECT_EQ(api().FwpmTransactionAbort0(h), 0u);
  EXPECT_EQ(api().FwpmEngineClose0(other), 0u);
  EXPECT_EQ(api().FwpmEngineClose0(h), 0u);
}

// Objects of a dynamic session go with it, the others outlive it; an open transaction is
// aborted when its session ends; a reboot keeps only persistent objects.
TEST(StandIn, LifetimesOfSessionsTransactionsAndObjects) {
  Platform p;
  GUID prov = DeriveGUID("t: provider");
  GUID sub = DeriveGUID("t: sublayer");
  GUID dprov = DeriveGUID("t: dynamic provider");
  void* h = OpenSession(false);
  ASSERT_EQ(AddProvider(h, prov, true), 0u);
  ASSERT_EQ(AddSubLayer(h, sub, &prov, true), 0u);
  ASSERT_EQ(AddFilter(h, DeriveGUID("t: kept"), keys::kLayerAleAuthConnectV4, sub, nullptr,
                      abi::FWPM_FILTER_FLAG_PERSISTENT),
            0u);
  // Despite its key text this filter belongs to an ordinary session and lacks the persistent flag:
  // it survives the close of h and goes at the reboot.
  ASSERT_EQ(AddFilter(h, DeriveGUID("t: session"), keys::kLayerAleAuthConnectV4, sub), 0u);

  void* d = OpenSession(true);
  EXPECT_EQ(AddProvider(d, DeriveGUID("t: x"), true), abi::FWP_E_DYNAMIC_SESSION_IN_PROGRESS);
  // Added before h begins its transaction, since a write from another session would time out after
  // that.
  ASSERT_EQ(AddProvider(d, dprov, false), 0u);
  ASSERT_EQ(api().FwpmTransactionBegin0(h, 0), 0u);
  ASSERT_EQ(AddFilter(h, DeriveGUID("t: in txn"), keys::kLayerAleAuthConnectV4, sub), 0u);
  EXPECT_EQ(p.Filters().size(), 2u) << "uncommitted changes are not in force";
  EXPECT_EQ(api().FwpmEngineClose0(h), 0u);
  EXPECT_FALSE(p.TransactionOpen());
  EXPECT_EQ(p.Filters().size(), 2u);
  // The persistent provider and the dynamic one: closing h took neither, and closing d below takes
  // the second.
  EXPECT_EQ(p.Providers().size(), 2u);
  EXPECT_EQ(api().FwpmEngineClose0(d), 0u);
  EXPECT_EQ(p.Providers().size(), 1u);

  p.Reboot();
  auto fs = p.Filters();
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].Key, DeriveGUID("t: kept"));
  EXPECT_EQ(p.OpenSessions(), 0);
}

TEST(StandIn, PagesAndMemoryAreAccounted) {
  Platform p;
  void* h = OpenSession(false);
  void* e = nullptr;
  ASSERT_EQ(api().FwpmLayerCreateEnumHandle0(h, nullptr, &e), 0u);
  abi::FWPM_LAYER0** page = nullptr;
  uint32_t got = 0;
  ASSERT_EQ(api().FwpmLayerEnum0(h, e, 3, &page, &got), 0u);
  EXPECT_EQ(got, 3u);
  // A page counts as one allocation, however many entries it holds.
  EXPECT_EQ(p.Outstanding(), 1u);
  // The free call takes the address of a void pointer and nulls it, hence the copy; page itself
  // keeps its old value until the next enumeration.
  void* mem = page;
  api().FwpmFreeMemory0(&mem);
  EXPECT_EQ(mem, nullptr);
  EXPECT_EQ(p.Outstanding(), 0u);
  ASSERT_EQ(api().FwpmLayerEnum0(h, e, 256, &page, &got), 0u);
  EXPECT_EQ(got, 5u) << "fewer than asked at the end";
  mem = page;
  api().FwpmFreeMemory0(&mem);
  void* bogus = &got;
  api().FwpmFreeMemory0(&bogus);
  EXPECT_EQ(p.BadFrees(), 1u);
  EXPECT_EQ(api().FwpmLayerDestroyEnumHandle0(h, e), 0u);
  EXPECT_EQ(p.OpenEnumHandles(), 0u);
}

}  // namespace fakefwp_test
}  // namespace numir::windowswfp
