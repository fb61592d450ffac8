// Physical key state from the X keymap (QueryKeymap) and the master pointer's
// buttons (XIQueryPointer: core X has no mask bit for buttons 8 and 9), each
// thread on its own connection so no caller waits behind another's round trip.
#include <fmt/format.h>
#include <xcb/xinput.h>

#include <cstdlib>

#include "base/log.h"
#include "hotkeys/key_table.h"
#include "hotkeys/x11/internal.h"

namespace quorix::x11 {
namespace {

constexpr std::uint32_t kVkXButton1 = 5, kVkXButton2 = 6;

struct ThreadConn {
  std::string display;
  std::unique_ptr<XConn> conn;
  std::uint16_t pointer = 0;
  bool warned = false;
};

// The calling thread's connection, opened again after the server went away;
// nothing while no server answers (logged once per outage).
XConn* thread_conn(const std::string& display, std::uint16_t& pointer) {
  thread_local ThreadConn tc;
  if (tc.conn && (tc.display != display || tc.conn->error())) tc.conn.reset();
  if (!tc.conn) {
    auto opened = XConn::open(display);
    if (!opened) {
      if (!tc.warned) log(fmt::format("[hook] cannot read the key state ({}) -- keys count as up", opened.error()));
      tc.warned = true;
      return nullptr;
    }
    tc.conn = std::move(*opened);
    tc.display = display;
    tc.pointer = tc.conn->master_pointer();
    tc.warned = false;
  }
  pointer = tc.pointer;
  return tc.conn.get();
}

bool button_down(XConn& conn, std::uint16_t pointer, unsigned button) {
  xcb_connection_t* c = conn.get();
  auto* reply = xcb_input_xi_query_pointer_reply(c, xcb_input_xi_query_pointer(c, conn.root(), pointer), nullptr);
  if (!reply) return false;
  const std::uint32_t* mask = xcb_input_xi_query_pointer_buttons(reply);
  const int words = xcb_input_xi_query_pointer_buttons_length(reply);
  const bool down = static_cast<int>(button / 32) < words && (mask[button / 32] >> (button % 32)) & 1u;
  std::free(reply);
  return down;
}

}  // namespace

std::array<std::uint8_t, 32> query_keymap(XConn& conn) {
  std::array<std::uint8_t, 32> keys{};
  xcb_connection_t* c = conn.get();
  if (auto* reply = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr)) {
    std::copy(std::begin(reply->keys), std::end(reply->keys), keys.begin());
    std::free(reply);
  }
  return keys;
}

bool thread_key_down(const std::string& display, std::uint32_t vk) {
  std::uint16_t pointer = 0;
  XConn* conn = thread_conn(display, pointer);
  if (!conn) return false;
  if (vk == kVkXButton1 || vk == kVkXButton2) return button_down(*conn, pointer, vk == kVkXButton1 ? 8 : 9);
  const std::vector<std::uint8_t> codes = keycodes_for_vk(vk);
  if (codes.empty()) return false;
  const auto keys = query_keymap(*conn);
  for (std::uint8_t kc : codes)
    if (keys[kc / 8] & (1u << (kc % 8))) return true;
  return false;
}

std::uint32_t vk_for_keycode(std::uint32_t keycode) {
  if (const KeyRow* row = key_by_x_keycode(keycode)) return row->vk;
  return kUnknownKeyBase + keycode;
}

std::vector<std::uint8_t> keycodes_for_vk(std::uint32_t vk) {
  std::vector<std::uint8_t> out;
  if (vk >= kUnknownKeyBase) {
    if (vk - kUnknownKeyBase < 256) out.push_back(static_cast<std::uint8_t>(vk - kUnknownKeyBase));
    return out;
  }
  // The side-neutral modifier codes stand for both keys.
  std::uint32_t left = vk, right = vk;
  if (vk == 0x10) left = 0xA0, right = 0xA1;
  if (vk == 0x11) left = 0xA2, right = 0xA3;
  if (vk == 0x12) left = 0xA4, right = 0xA5;
  for (const KeyRow& row : key_table())
    if ((row.vk == left || row.vk == right) && row.x_keycode < 256)
      out.push_back(static_cast<std::uint8_t>(row.x_keycode));
  return out;
}

}  // namespace quorix::x11
