#include "internal/windowsui/d2d.h"
#include "internal/windowsui/recording.h"

#include <gtest/gtest.h>

#include <set>

namespace d2d_test {
using namespace numir::windowsui;

// Records the layer's COM calls; each creation can be made to fail.
struct FakeApi : D2DApi {
  std::vector<std::string> calls;
  // Names of the steps that must fail, spelled exactly as they are passed to Step; a misspelt name
  // makes nothing fail. It is read on each call, so a test can break a step and mend it again in
  // mid-run.
  std::set<std::string> fail;
  int32_t end_result = 0;
  // Handles count up from 1, so no made handle is null and no two from one fake are equal. The
  // cache test relies on both when it compares handles.
  int next = 1;
  std::vector<StrokeProps> strokes_made;
  Handle Make() { return reinterpret_cast<Handle>(uintptr_t(next++)); }
  // Logs the call before deciding its result, so a failed attempt counts too. That is how the
  // start-up test can tell one failed try from two.
  bool Step(const std::string& name) {
    calls.push_back(name);
    return !fail.count(name);
  }
  bool BindProcedures() override { return Step("BindProcedures"); }
  bool CreateD2DFactory() override { return Step("CreateD2DFactory"); }
  bool CreateDWriteFactory() override { return Step("CreateDWriteFactory"); }
  void ReleaseFactories() override { calls.push_back("ReleaseFactories"); }
  Handle CreateStrokeStyle(const StrokeProps& p) override {
    if (!Step("CreateStrokeStyle")) return nullptr;
    strokes_made.push_back(p);
    return Make();
  }
  void ReleaseStrokeStyle(Handle) override { calls.push_back("ReleaseStrokeStyle"); }
  bool CreateTarget() override { return Step("CreateTarget"); }
  void ReleaseTarget() override { calls.push_back("ReleaseTarget"); }
  bool BindDC(uintptr_t, int, int, int, int) override { return Step("BindDC"); }
  void BeginDraw() override { calls.push_back("BeginDraw"); }
  int32_t EndDraw() override {
    calls.push_back("EndDraw");
    return end_result;
  }
  Handle CreateCustomTextParams() override { return Step("CreateCustomTextParams") ? Make() : nullptr; }
  // Logs null and non-null parameters under different names, since null means going back to the
  // defaults.
  void SetTextParams(Handle h) override { calls.push_back(h ? "SetTextParams custom" : "SetTextParams default"); }
  void SetTransform(const Canvas&) override { calls.push_back("SetTransform"); }
  void Release(Handle) override { calls.push_back("Release"); }
  int Count(const std::string& n) const { return int(std::count(calls.begin(), calls.end(), n)); }
};

TEST(D2DLayerTest, StartsOnceAndAFailureIsForGood) {
  const char* steps[] = {"BindProcedures", "CreateD2DFactory", "CreateDWriteFactory", "CreateStrokeStyle",
                         "CreateTarget"};
  // Each start-up step fails in turn with a fresh layer, and the second paint must fail without
  // the step being tried again.
  for (const char* failing : steps) {
    FakeApi api;
    api.fail.insert(failing);
    D2DLayer layer(api);
    RecordingCanvas c;
    EXPECT_FALSE(layer.d2dBeginRect(c, 1, 0, 0, 10, 10)) << failing;
    EXPECT_FALSE(layer.d2dBeginRect(c, 1, 0, 0, 10, 10)) << failing;
    EXPECT_FALSE(c.d2d());
    EXPECT_EQ(api.Count(failing), 1) << failing << ": start-up is tried once";
    // Both sides are booleans. With BindProcedures failing, no factory was asked for, and with
    // CreateD2DFactory failing none was made, so ReleaseFactories must not have run exactly once.
    // From CreateDWriteFactory on, the first factory exists and one release is due.
    EXPECT_EQ(api.Count("CreateD2DFactory") > 0 && std::string(failing) != "CreateD2DFactory",
              api.Count("ReleaseFactories") == 1)
        << failing << ": what was made is released";
  }
  FakeApi api;
  D2DLayer layer(api);
  RecordingCanvas c;
  // The successful case: the canvas is in Direct2D mode just between d2dBeginRect and d2dEnd.
  EXPECT_TRUE(layer.d2dBeginRect(c, 1, 5, 6, 10, 10));
  EXPECT_TRUE(c.d2d());
  layer.d2dEnd(c);
  EXPECT_FALSE(c.d2d());
  EXPECT_EQ(api.Count("CreateD2DFactory"), 1);
}

TEST(D2DLayerTest, StrokeStyleCache) {
  FakeApi api;
  D2DLayer layer(api);
  layer.d2dInit();
  auto def = layer.defaultStroke();
  ASSERT_NE(def, nullptr);
  // The style depends on ratios to the width: 4/2 = 2 and 2/2 = 1. Width 1 with dash 2 and gap 1
  // gives the same ratios, so it must return the same handle.
  auto a = layer.d2dStroke(2, 4, 2);
  EXPECT_NE(a, def);
  EXPECT_EQ(layer.d2dStroke(1, 2, 1), a) << "both are key (2000, 1000)";
  // A zero dash, a zero width and a NaN width all fall back to the default style without creating
  // one.
  EXPECT_EQ(layer.d2dStroke(2, 0, 3), def);
  EXPECT_EQ(layer.d2dStroke(0, 4, 3), def);
  EXPECT_EQ(layer.d2dStroke(std::nan(""), 4, 3), def);
  // The last style made is still the first dashed one, which shows that the fallbacks above
  // created nothing. It holds dash and gap as multiples of the width.
  EXPECT_EQ(api.strokes_made.back().dash, 2.0f);
  EXPECT_EQ(api.strokes_made.back().gap, 1.0f);
  // Two round ends are what the default style already has, so no cap style is made for them.
  EXPECT_EQ(layer.d2dCapStroke(true, true), def);
  auto cap = layer.d2dCapStroke(false, true);
  EXPECT_FALSE(api.strokes_made.back().round_start);
  EXPECT_TRUE(api.strokes_made.back().round_end);
  EXPECT_EQ(layer.d2dCapStroke(false, true), cap);
  EXPECT_NE(layer.d2dCapStroke(true, false), cap);
  EXPECT_EQ(api.Count("CreateStrokeStyle"), 4) << "default, one dash style, two cap styles";
  // A failed creation answers the default and caches nothing.
  api.fail.insert("CreateStrokeStyle");
  EXPECT_EQ(layer.d2dStroke(1, 5, 5), def);
  api.fail.clear();
  // Had the failure been cached for this key, the default would come back here as well.
  EXPECT_NE(layer.d2dStroke(1, 5, 5), def);
  // Dash ratios past int range saturate.
  EXPECT_NE(layer.d2dStroke(1e-300, 1, 1), def);
}

TEST(D2DLayerTest, RecreateTargetDropsTargetResourcesAndTheNextPaintBindsANewTarget) {
  FakeApi api;
  D2DLayer layer(api);
  RecordingCanvas c;
  RecordingResources res;
  D2dCaches caches(res);
  layer.caches = &caches;
  ASSERT_TRUE(layer.d2dBeginRect(c, 1, 0, 0, 10, 10));
  // The target is fetched after the paint has begun, and the pictures, layers and gradients below
  // are made for it.
  auto win = res.WindowTarget();
  ASSERT_TRUE(caches.picture("map", win, 4, 4, false, [](void*) {}));
  ASSERT_TRUE(caches.circleLayer(win) && caches.fadeLayer(win) && caches.alphaLayer(win, 0));
  ASSERT_TRUE(caches.gradient(win, true, false, {0, 0, 1, 1}, {{0, 0, 1}}).h);
  auto path = ParsePath("M0,0 L1,1");
  ASSERT_TRUE(caches.pathGeometry(*path));
  auto stroke = layer.d2dStroke(1, 2, 2);
  // The loss is reported by EndDraw, so the drop of resources has to happen inside d2dEnd.
  api.end_result = kD2DErrRecreateTarget;
  layer.d2dEnd(c);
  EXPECT_EQ(caches.pictureCount() + caches.alphaLayerCount(win) + caches.gradientCount(), 0u);
  EXPECT_EQ(res.live.size(), 1u) << "only the path geometry, a factory resource, is left";
  EXPECT_FALSE(layer.hasTarget());
  EXPECT_EQ(layer.d2dStroke(1, 2, 2), stroke) << "stroke styles belong to the factory and survive";
  api.end_result = 0;
  api.calls.clear();
  ASSERT_TRUE(layer.d2dBeginRect(c, 1, 0, 0, 10, 10));
  // The full sequence shows that recovery makes just the target: factories and the default stroke
  // style are not created again.
  EXPECT_EQ(api.calls, (std::vector<std::string>{"CreateTarget", "BindDC", "BeginDraw", "SetTransform"}));
  // Other end results are ignored.
  ASSERT_TRUE(caches.gradient(win, true, false, {0, 0, 1, 1}, {{0, 0, 1}}).h);
  api.end_result = int32_t(0x80004005);
  layer.d2dEnd(c);
  EXPECT_TRUE(layer.hasTarget());
  EXPECT_EQ(caches.gradientCount(), 1u);
  // A failed target creation after a loss makes that paint GDI; the next one tries again.
  api.end_result = kD2DErrRecreateTarget;
  ASSERT_TRUE(layer.d2dBeginRect(c, 1, 0, 0, 10, 10));
  layer.d2dEnd(c);
  // Start-up has already succeeded here, so this failure is not final, unlike a CreateTarget
  // failure during the first start-up.
  api.fail.insert("CreateTarget");
  EXPECT_FALSE(layer.d2dBeginRect(c, 1, 0, 0, 10, 10));
  api.fail.clear();
  EXPECT_TRUE(layer.d2dBeginRect(c, 1, 0, 0, 10, 10));
  layer.d2dEnd(c);
}

TEST(D2DLayerTest, OnlyChromePaintsSetTheCustomTextParameters) {
  FakeApi api;
  D2DLayer layer(api);
  layer.d2dInit();
  layer.d2dTextParams(true);
  layer.d2dTextParams(false);
  layer.d2dTextParams(true);
  // The parameters are made on the first chrome paint and kept for the third call.
  EXPECT_EQ(api.Count("CreateCustomTextParams"), 1);
  std::vector<std::string> set;
  for (const auto& c : api.calls)
    if (c.starts_with("SetTextParams")) set.push_back(c);
  EXPECT_EQ(set, (std::vector<std::string>{"SetTextParams custom", "SetTextParams default", "SetTextParams custom"}));
  // When the parameters cannot be made, a chrome paint changes nothing.
  FakeApi api2;
  api2.fail.insert("CreateCustomTextParams");
  D2DLayer layer2(api2);
  layer2.d2dInit();
  layer2.d2dTextParams(true);
  EXPECT_EQ(api2.Count("SetTextParams custom") + api2.Count("SetTextParams default"), 0);
}

TEST(D2DLayerTest, BindFailureLeavesThePaintOnGdi) {
  FakeApi api;
  D2DLayer layer(api);
  api.fail.insert("BindDC");
  RecordingCanvas c;
  EXPECT_FALSE(layer.d2dBeginRect(c, 1, 0, 0, 10, 10));
  EXPECT_FALSE(c.d2d());
  // BeginDraw must not follow a failed bind. The failure is not remembered either, as the paint
  // after it succeeds.
  EXPECT_EQ(api.Count("BeginDraw"), 0);
  api.fail.clear();
  EXPECT_TRUE(layer.d2dBeginRect(c, 1, 0, 0, 10, 10));
}

}  // namespace d2d_test
