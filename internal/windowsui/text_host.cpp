/*
 * Gives a machine without DirectWrite the same process-wide text caches, over an engine whose
 * calls report failure with null, false or nullopt wherever they return an answer. The caches are
 * built on the first request and shared by later ones.
 */
#include "internal/windowsui/text.h"

namespace numir::windowsui {

namespace {
// This machine has no DirectWrite: the layer never starts and text takes the GDI branch.
class NoTextEngine : public TextEngine {
 public:
  bool Start() override { return false; }
  std::optional<bool> FindFamily(const std::string&) override { return std::nullopt; }
  Handle CreateFormat(const std::string&, int, double) override { return nullptr; }
  Handle CreateEllipsisSign(Handle) override { return nullptr; }
  Handle CreateLayout(std::u16string_view, Handle, double, double, bool, double) override { return nullptr; }
  void Shape(Handle, TextAlign, ParaAlign, bool) override {}
  void SetTrimming(Handle, Handle) override {}
  void SetLineSpacing(Handle, double, double) override {}
  bool SetCharacterSpacing(Handle, double, uint32_t) override { return false; }
  bool Metrics(Handle, LayoutMetrics*) override { return false; }
  bool Lines(Handle, std::vector<LineMetric>*) override { return false; }
  bool HitTestRange(Handle, uint32_t, uint32_t, double, double, std::vector<RectF>*) override { return false; }
  bool Overhangs(Handle, Overhang*) override { return false; }
  void ReleaseLayout(Handle) override {}
};
}  // namespace

Texts& SharedTexts() {
  // The engine is made first because Texts keeps a reference to it. Neither object is deleted, so
  // no destructor at exit can find the engine already gone.
  static NoTextEngine* engine = new NoTextEngine;
  static Texts* texts = new Texts(*engine);
  return *texts;
}

}  // namespace numir::windowsui
