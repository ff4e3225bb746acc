// The Chromium engine lives here; this keeps the library non-empty until it does.
namespace tarn_browser {}
