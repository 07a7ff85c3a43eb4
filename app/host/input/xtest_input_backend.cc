// InputBackend over platform::XTestInput and the platform clipboard.
#include <errno.h>

#include <mutex>

#include "app/host/input/input_backend.h"
#include "platform/clipboard.h"
#include "platform/xtest_input.h"

namespace tvl {
namespace {

class XTestInputBackend final : public InputBackend {
 public:
  XTestInputBackend(std::string display_name, std::unique_ptr<platform::XTestInput> input)
      : display_name_(std::move(display_name)), input_(std::move(input)) {}

  bool send(const InputRecord& record, int* error) override {
    std::lock_guard<std::mutex> lock(input_mutex_);
    if (!input_) {
      *error = ENOTCONN;
      return false;
    }
    bool ok = false;
    switch (record.type) {
      case InputRecord::Type::kKey:
        ok = input_->key(record.vk, record.keysym, record.xkbName, record.down);
        break;
      case InputRecord::Type::kCodepoint:
        ok = input_->typeCodepoint(record.codepoint);
        break;
      case InputRecord::Type::kButton:
        ok = input_->button(record.xButton, record.down);
        break;
      case InputRecord::Type::kMove:
        ok = input_->moveTo(record.x, record.y);
        break;
    }
    // A key that no key code can produce.
    if (!ok) *error = ENOENT;
    return ok;
  }

  std::optional<uint64_t> attach() override {
    std::lock_guard<std::mutex> lock(input_mutex_);
    input_ = platform::XTestInput::open(display_name_);
    if (!input_) return std::nullopt;
    return ++generation_;
  }

  DesktopLayout layout() override {
    std::lock_guard<std::mutex> lock(input_mutex_);
    if (!input_) return {};
    const platform::ScreenLayout screen = input_->layout();
    return {screen.x, screen.y, screen.width, screen.height, screen.monitorCount};
  }

  bool setClipboardText(const std::string& text) override {
    std::lock_guard<std::mutex> lock(clipboard_mutex_);
    if (!clipboard_) clipboard_ = platform::Clipboard::open(display_name_);
    return clipboard_ && clipboard_->setText(text);
  }

  void sync() override {
    std::lock_guard<std::mutex> lock(input_mutex_);
    if (input_) input_->sync();
  }

 private:
  const std::string display_name_;
  std::mutex input_mutex_;  // guards input_ and generation_
  std::unique_ptr<platform::XTestInput> input_;
  uint64_t generation_ = 1;
  std::mutex clipboard_mutex_;  // guards clipboard_
  // Kept open: the clipboard serves the text for as long as this process owns the selection.
  std::unique_ptr<platform::Clipboard> clipboard_;
};

}  // namespace

std::unique_ptr<InputBackend> createXTestInputBackend(const std::string& display_name) {
  std::unique_ptr<platform::XTestInput> input = platform::XTestInput::open(display_name);
  if (!input) return nullptr;
  return std::make_unique<XTestInputBackend>(display_name, std::move(input));
}

}  // namespace tvl
