// One top-level window holding one web view, and the object its page reaches
// over the web channel. Private to src/shell.
#pragma once

#include <QMargins>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWebEnginePage>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/manager_link.h"
#include "shell/page_conversation.h"
#include "shell/screen_fit.h"
#include "shell/shell.h"

class QWebChannel;
class QWebEngineProfile;
class QWebEngineView;
class QScreen;
class QSocketNotifier;
class QTimer;
class QWindow;

namespace quorix {

class ShellImpl;
class WebWindow;

// The page's only way into the program. Every call is checked against the
// view's current top-level URL and the window's grant before anything runs.
// The channel outlives the window's documents: each call names the document
// that sent it, and answers and events carry the name of the one they are for
// (page_conversation.h).
class PageChannel : public QObject {
  Q_OBJECT
 public:
  PageChannel(ShellImpl& shell, WebWindow& window);
  // The page listens to a signal named "event"; keep QObject's event handler
  // visible beside it.
  using QObject::event;
  Q_INVOKABLE void call(const QString& document, int id, const QString& op, const QString& args);

  PageConversation& conversation() { return conversation_; }
  const PageConversation& conversation() const { return conversation_; }

 signals:
  void reply(const QString& document, int id, bool ok, const QString& json);
  // `from`: the label of the window whose page sent it, empty when the program did.
  void event(const QString& document, const QString& name, const QString& payload, const QString& from);

 private:
  ShellImpl& shell_;
  WebWindow& window_;
  PageConversation conversation_;
};

class GuardedPage : public QWebEnginePage {
  Q_OBJECT
 public:
  GuardedPage(QWebEngineProfile* profile, std::function<bool(const NavigationTarget&)> guard, QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  // A page gets no new window: none, whatever asked (a script, a link to a
  // new window), so the engine drops what it began for it.
  QWebEnginePage* createWindow(WebWindowType type) override;

 private:
  std::function<bool(const NavigationTarget&)> guard_;
};

class WebWindow : public QWidget {
  Q_OBJECT
 public:
  WebWindow(ShellImpl& shell, QWebEngineProfile* profile, const WindowSpec& spec);
  ~WebWindow() override;

  const std::string& label() const { return label_; }
  QWebEnginePage* page() const;
  PageChannel* channel() const { return channel_.data(); }
  // True while the top frame shows a page of the application origin.
  bool on_app_origin() const;
  // Answers whether the window may close; empty allows it.
  void set_close_handler(std::function<bool()> handler) { on_close_requested_ = std::move(handler); }
  void set_hide_handler(std::function<void()> handler) { on_hidden_ = std::move(handler); }
  void set_ignore_mouse(bool ignore);
  // A side window: no window manager's, never focused (see web_window.cpp).
  bool unmanaged() const { return unmanaged_; }
  // Moves the window (no edges) or resizes it by `edges` after the pointer
  // while the left button stays down; false when it is already up.
  bool follow_pointer(Qt::Edges edges);
  // An unmanaged window is shown where the operator put it while that is
  // wholly on the screens, else on the nearest one (window_fit.cpp).
  void keep_on_a_screen();
  // Where an unmanaged window was put by the operator, in logical pixels,
  // whatever the screens make of it now: what is saved. Any other window's
  // place.
  QRect place() const;
  // The operator, or the page on their behalf, moves or resizes the window.
  void move_for_operator(const QPoint& to);
  void resize_for_operator(const QRect& to);
  // Tells the window's widgets, the page's view among them, of a new scale of
  // its screen (window_fit.cpp).
  void follow_scale();

 protected:
  bool event(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool nativeEvent(const QByteArray& type, void* message, qintptr* result) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void publish_channel();
  // What a page's permission request asks for, and its answer (true grants).
  enum class Capture { None, Media, Screen };
  void connect_permission_requests(QWebEnginePage* web_page);
  void on_permission_request(const QUrl& origin, Capture capture, const std::function<void(bool)>& answer);
  void ask_screen_capture(const QUrl& origin, const std::function<void(bool)>& answer);
  void take_no_input();
  void take_all_input();
  void tell_position();
  void follow_to(const QPoint& global);
  // Places an unmanaged window on the screens before anything of it is drawn.
  void start_placement();
  // A managed window is fitted to the screen it is on under the scale there
  // is now: shown where and as large as its ManagedPlacement says
  // (window_fit.cpp). The Hotkeys window's first show centres it first.
  void keep_size();
  // Sets the window's place and size for a fit: asked of the window manager
  // once the window is mapped, as one exchange (screen_fit.h).
  void set_geometry_for_fit();
  // The window manager reports the managed window's inside at `at`, device
  // pixels on the root window, in an event the server sent after it had read
  // the link's request numbered `sequence`.
  void reported(const ScreenRect& at, std::uint32_t sequence);
  // The exchange of a fit is over (answered, refused, or timed out): the
  // smallest size comes back, and the window is fitted again where the
  // operator moved it meanwhile.
  void exchange_over();
  // Puts the window's smallest size back once Qt knows the size the window
  // manager gave it (Qt grows a window it believes smaller than its smallest,
  // and the manager would take that for the operator's resize).
  void put_smallest_back();
  // Whether the window manager has the window maximised or full screen now.
  bool in_managed_state() const;
  // Opens the managed window's own connection to the window manager, once.
  void open_link();
  // Takes the reports that have come on it; with `catch_up`, every one sent
  // before now, before the program acts on where the window is.
  void read_link(bool catch_up);
  // The window manager's frame around the window, in device pixels.
  QMargins frame_px() const;
  // The window's inside as the X server has it, in device pixels on the root
  // window; nothing without a connection or a window.
  std::optional<ScreenRect> server_rect() const;

 private:
  ShellImpl& shell_;
  std::string label_;
  QWebEngineView* view_ = nullptr;
  QWebChannel* web_channel_ = nullptr;
  QPointer<PageChannel> channel_;
  std::function<bool()> on_close_requested_;
  std::function<void()> on_hidden_;
  bool unmanaged_ = false;
  // The X window kept on top, while the window exists.
  std::uint32_t kept_id_ = 0;
  struct PointerFollow {
    Qt::Edges edges;
    QPoint from;  // where the button went down, global logical pixels
    QRect start;  // the window then
  };
  std::optional<PointerFollow> follow_;
  std::optional<QPoint> pressed_at_;
  bool ignore_mouse_ = false;
  bool keep_on_screen_ = false;
  bool shown_before_ = false;
  // A show waits for the window manager's frame to fit the window once more.
  bool fit_after_map_ = false;
  // The window is mapped on the X server.
  bool mapped_ = false;
  // A managed window has had its first place from the window manager.
  bool placed_ = false;
  // Unmanaged: where the operator put it, and where it is shown.
  std::optional<Placement> placement_;
  // Managed: the place and size the operator gave it, the ones it is shown at,
  // and the exchange of its fit with the window manager.
  std::optional<ManagedPlacement> managed_;
  // Managed: its fits are asked, and its reports read, on this connection.
  std::unique_ptr<ManagerLink> link_;
  QSocketNotifier* link_events_ = nullptr;
  bool reading_link_ = false;
  // Qt's size of the window, in logical pixels, before the reports being read
  // now: Qt may have read them first on its own connection.
  QSize qt_seen_;
  // Running while a fit waits for the window manager's answer.
  QTimer* answer_due_ = nullptr;
  // The smallest size waits for Qt to learn the window's size.
  bool smallest_due_ = false;
  // The window's own smallest size, in logical pixels; a screen too small for
  // it lowers the one set while it lasts.
  QSize minimum_;
  // Running while the window manager's reports on the way out of a maximised
  // or full-screen state have not been quiet for long.
  QTimer* restored_ = nullptr;
  // A new scale waits for Qt to learn the window's size under it before the fit.
  bool fit_after_configure_ = false;
  // The scale the window's widgets were last told of.
  qreal told_scale_ = 0;
  // A change of scale is being followed: from the change until its fit has
  // been quiet for a while (scale_followed_).
  bool following_scale_ = false;
  QTimer* scale_followed_ = nullptr;
  // The operator's resize is logged once its reports have settled.
  QTimer* resize_settled_ = nullptr;
};

}  // namespace quorix
