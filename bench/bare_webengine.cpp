// The yardstick for the shell benchmark: a bare Qt WebEngine program with the
// same windows, the same Chromium switches and the same pages.
//   bare_webengine <pages-dir>
//       a visible 1440 x 920 main window on the first-run page, a hidden 880 x 780
//       one and the three side windows hidden, the pages read from the page build
//       folder;
//   bare_webengine --side-windows <base-url> [<keycode> <net-id>]
//       the comms page in the main window with the same 200 ms timer reading its
//       state and the same 1 s check-in over a web channel, the overlay
//       (click-through) and the roster shown beside it, and the Hotkeys and cam
//       windows hidden, the pages from <base-url>. With a keycode, an XInput2
//       raw-key listener on its own thread keys <net-id> through
//       window.QUORIX_APP on press and releases it on release, the way the
//       program's hotkeys do;
//   bare_webengine --talk
//       the floor: a 1440 x 920 main window whose page repaints a clock each
//       second, and two empty transparent side windows shown beside it, as many
//       windows shown as the program shows signed in. The page also holds the
//       least audible and visible work of operators talking: `voices(n)` in the
//       page (through DevTools) starts n voices, each an oscillator kept flowing
//       through a muted media element and played through the radio chain, with a
//       speaking dot and a level bar flipped four times a second; `voices(0)`
//       leaves only the clock. `voices(n, { rtc: true })` also carries each
//       tone through a loopback peer connection of its own, made with the voice
//       and closed with it, and plays the remote end, as a voice arrives;
//       `{ keep: true }` keeps the two audio contexts open from one call to the
//       next, as the comms page keeps its own, and lets only the voices go.
// Every mode composites its windows the way the program picks on this machine
// (Qt Quick's software renderer where OpenGL has no GPU behind it) and sets
// glibc's malloc as the program does for every process; with BARE_GLIBC_MALLOC
// set in the environment it leaves glibc's defaults.
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <QApplication>
#include <QFile>
#include <QObject>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWidget>
#include <QWindow>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shell/engine_memory.h"
#include "shell/engine_switches.h"
#include "shell/scene_graph.h"

namespace {

// What the program's bridge does every 200 ms when nothing changes: read the
// comms state and compare its JSON text with the last one; and once a second
// check in with the program over the web channel.
const char* kStateTimer = R"JS(
(function () {
  var last = '';
  var lastCheckIn = 0;
  var bench = null;
  if (window.qt && window.qt.webChannelTransport) {
    new QWebChannel(window.qt.webChannelTransport, function (channel) { bench = channel.objects.bench; });
  }
  setInterval(function () {
    if (bench && Date.now() - lastCheckIn >= 1000) {
      lastCheckIn = Date.now();
      bench.ping(typeof session !== 'undefined' && !!session && session.live === true);
    }
    var app = window.QUORIX_APP;
    if (!app || typeof app.overlayState !== 'function') return;
    var text;
    try { text = JSON.stringify(app.overlayState()); } catch (e) { return; }
    if (text !== last) last = text;
  }, 200);
})();
)JS";

// The floor's page: the program's dark ground and one clock repainted a second,
// and per voice what an operator must hear and see of one remote talker. The
// tone stands for the remote voice the way the page tests' media library makes
// one (an oscillator into a stream destination, in an audio context of its
// own), so the comparison carries the same stand-in on both sides; the element
// keeps the stream flowing, as the engine needs one holding a remote stream;
// the chain is the radio receive chain with its filter on.
const char* kTalkPage = R"HTML(<!DOCTYPE html>
<html><head><style>
  .voice { display: flex; align-items: center; gap: 8px; margin: 8px; }
  .dot { width: 12px; height: 12px; border-radius: 50%; background: #2a3a50; }
  .dot.on { background: #6fbf73; }
  .bar { height: 6px; width: 40px; background: #6fbf73; }
</style></head>
<body style="margin:0;background:#0a1019;color:#d6e1eb;font:600 13px monospace">
<span id="clock"></span>
<div id="voices"></div>
<script>
  const clock = document.getElementById('clock');
  const tick = () => { clock.textContent = new Date().toISOString().slice(11, 19) + 'Z'; };
  tick();
  setInterval(tick, 1000);

  function radioCurve(drive) {
    const curve = new Float32Array(1024);
    const k = (20 * Math.PI) / 180;
    for (let i = 0; i < 1024; i += 1) {
      const x = (2 * i) / 1024 - 1;
      curve[i] = ((3 + drive) * x * k) / (Math.PI + drive * Math.abs(x));
    }
    return curve;
  }

  // Two peer connections on this page joined to each other, the first sending
  // `track`: answers the second's remote track and both ends.
  async function loopback(track) {
    const a = new RTCPeerConnection({ iceServers: [] });
    const b = new RTCPeerConnection({ iceServers: [] });
    a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
    b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
    const remote = new Promise((resolve) => { b.ontrack = (e) => resolve(e.track); });
    a.addTrack(track, new MediaStream([track]));
    await a.setLocalDescription(await a.createOffer());
    await b.setRemoteDescription(a.localDescription);
    await b.setLocalDescription(await b.createAnswer());
    await a.setRemoteDescription(b.localDescription);
    return { track: await remote, ends: [a, b] };
  }

  let kept = null; // { tone, ctx } while kept open
  let running = null; // { tone, ctx, els, pcs, ends, timer }
  function stop() {
    if (!running) return;
    clearInterval(running.timer);
    for (const el of running.els) { el.srcObject = null; el.remove(); }
    for (const pc of running.pcs) pc.close();
    for (const end of running.ends) end();
    if (running.tone !== (kept && kept.tone)) {
      running.tone.close();
      running.ctx.close();
    }
    document.getElementById('voices').textContent = '';
    running = null;
  }
  window.voices = async (n, { rtc = false, keep = false } = {}) => {
    stop();
    if (!keep && kept) {
      kept.tone.close();
      kept.ctx.close();
      kept = null;
    }
    if (!n) return 0;
    if (keep && !kept) kept = { tone: new AudioContext(), ctx: new AudioContext() };
    const { tone, ctx } = kept || { tone: new AudioContext(), ctx: new AudioContext() };
    const els = [];
    const pcs = [];
    // How each voice is let go: its tone stopped, its chain cut.
    const ends = [];
    const mine = { tone, ctx, els, pcs, ends, timer: null };
    running = mine;
    const looks = [];
    for (let i = 0; i < n; i += 1) {
      const osc = tone.createOscillator();
      osc.frequency.value = 300 + 60 * i;
      const dest = tone.createMediaStreamDestination();
      osc.connect(dest);
      osc.start();
      let track = dest.stream.getAudioTracks()[0];
      const sent = track;
      ends.push(() => { osc.stop(); osc.disconnect(); sent.stop(); });
      if (rtc) {
        const link = await loopback(track);
        pcs.push(...link.ends);
        // Stopped (or started again) while connecting: this call is over.
        if (running !== mine) {
          for (const pc of link.ends) pc.close();
          return 0;
        }
        track = link.track;
      }
      const el = document.createElement('audio');
      el.autoplay = true;
      el.muted = true;
      el.srcObject = new MediaStream([track]);
      document.body.appendChild(el);
      els.push(el);
      const source = ctx.createMediaStreamSource(new MediaStream([track]));
      const highpass = ctx.createBiquadFilter();
      highpass.type = 'highpass';
      highpass.frequency.value = 320;
      const lowpass = ctx.createBiquadFilter();
      lowpass.type = 'lowpass';
      lowpass.frequency.value = 3200;
      const peak = ctx.createBiquadFilter();
      peak.type = 'peaking';
      peak.frequency.value = 1800;
      peak.Q.value = 1.2;
      peak.gain.value = 6;
      const shaper = ctx.createWaveShaper();
      shaper.curve = radioCurve(8);
      shaper.oversample = '2x';
      const gain = ctx.createGain();
      gain.gain.value = 0.85;
      const panner = ctx.createStereoPanner();
      source.connect(highpass);
      highpass.connect(lowpass);
      lowpass.connect(peak);
      peak.connect(shaper);
      shaper.connect(gain);
      gain.connect(panner);
      panner.connect(ctx.destination);
      ends.push(() => { source.disconnect(); panner.disconnect(); });
      const row = document.createElement('div');
      row.className = 'voice';
      const dot = document.createElement('span');
      dot.className = 'dot';
      const bar = document.createElement('span');
      bar.className = 'bar';
      row.append(dot, bar, `TALKER-${i + 1}`);
      document.getElementById('voices').appendChild(row);
      looks.push({ dot, bar });
    }
    let phase = 0;
    mine.timer = setInterval(() => {
      phase ^= 1;
      for (const { dot, bar } of looks) {
        dot.classList.toggle('on', phase === 1);
        bar.style.width = phase ? '64px' : '40px';
      }
    }, 250);
    await Promise.all([tone.resume(), ctx.resume()]);
    return ctx.state;
  };
</script>
</body></html>
)HTML";

// The check-in's other end: answers nothing, as the program's answers null.
class CheckIn : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  Q_INVOKABLE void ping(bool) {}
};

// Raw key presses and releases of one keycode, from any keyboard, on a thread of
// their own; each is handed to the GUI thread as a page call.
void listen_keys(std::uint8_t keycode, QWebEnginePage* page, const QString& net) {
  std::thread([keycode, page, net] {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return;
    const auto* ext = xcb_get_extension_data(c, &xcb_input_id);
    if (!ext || !ext->present) return;
    std::free(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
    struct {
      xcb_input_event_mask_t head;
      std::uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
           XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE};
    xcb_input_xi_select_events(c, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root, 1, &mask.head);
    xcb_flush(c);
    const QString hold = QStringLiteral("window.QUORIX_APP && window.QUORIX_APP.holdNets([\"%1\"]);").arg(net);
    const QString release = QStringLiteral("window.QUORIX_APP && window.QUORIX_APP.releaseNets([\"%1\"]);").arg(net);
    bool down = false;
    while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
      auto* raw = reinterpret_cast<xcb_input_raw_key_press_event_t*>(e);
      if ((e->response_type & 0x7f) == XCB_GE_GENERIC && raw->extension == ext->major_opcode &&
          raw->detail == keycode &&
          (raw->event_type == XCB_INPUT_RAW_KEY_PRESS || raw->event_type == XCB_INPUT_RAW_KEY_RELEASE)) {
        const bool press = raw->event_type == XCB_INPUT_RAW_KEY_PRESS;
        // Auto-repeat presses key nothing new.
        if (press != down) {
          down = press;
          const QString script = press ? hold : release;
          QMetaObject::invokeMethod(
              page, [page, script] { page->runJavaScript(script); }, Qt::QueuedConnection);
        }
      }
      std::free(e);
    }
  }).detach();
}

QWebEngineView* add_view(QWidget& host, QWebEngineProfile* profile, bool transparent) {
  auto* layout = new QVBoxLayout(&host);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* view = new QWebEngineView(&host);
  auto* page = new QWebEnginePage(profile, view);
  if (transparent) page->setBackgroundColor(Qt::transparent);
  view->setPage(page);
  layout->addWidget(view);
  return view;
}

// A side window with the program's looks.
std::unique_ptr<QWidget> side_window(QWebEngineProfile* profile, const QString& url, QRect rect, bool click_through,
                                     bool shown) {
  auto w = std::make_unique<QWidget>();
  Qt::WindowFlags flags =
      Qt::Window | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool;
  if (click_through) flags |= Qt::WindowTransparentForInput;
  w->setWindowFlags(flags);
  w->setAttribute(Qt::WA_TranslucentBackground);
  w->setGeometry(rect);
  add_view(*w, profile, true)->load(QUrl(url));
  if (shown) w->show();
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const bool side = std::string(argv[1]) == "--side-windows";
  const bool talk = std::string(argv[1]) == "--talk";
  if (side && argc < 3) return 2;
  // The program's switches, added to the user's as the program adds them.
  std::vector<std::string> args = quorix::engine_start(argv[0]).argv;
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  int n = static_cast<int>(cargs.size());
  // Allocates as the program does, unless told to leave glibc's defaults (to
  // show what they cost).
  if (!std::getenv("BARE_GLIBC_MALLOC")) quorix::tune_engine_malloc();
  QApplication app(n, cargs.data());
  quorix::choose_scene_graph();
  auto* profile = new QWebEngineProfile(QStringLiteral("bare"), &app);

  if (talk) {
    QWidget main_window;
    main_window.resize(1440, 920);
    QWebEngineView* view = add_view(main_window, profile, false);
    // The floor starts its voices from a DevTools call, which is no gesture.
    view->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    view->setHtml(QString::fromUtf8(kTalkPage), QUrl(QStringLiteral("http://floor.invalid/floor.html")));
    main_window.show();
    const QString empty = QStringLiteral("data:text/html,<!DOCTYPE html><html><body></body></html>");
    auto overlay = side_window(profile, empty, QRect(1460, 40, 320, 420), true, true);
    auto roster = side_window(profile, empty, QRect(1460, 480, 320, 420), false, true);
    return app.exec();
  }

  if (!side) {
    const std::string pages = argv[1];
    QWebEngineView main_view;
    main_view.setPage(new QWebEnginePage(profile, &main_view));
    main_view.resize(1440, 920);
    main_view.load(QUrl::fromLocalFile(QString::fromStdString(pages + "/setup.html")));
    main_view.show();

    QWebEngineView settings_view;
    settings_view.setPage(new QWebEnginePage(profile, &settings_view));
    settings_view.resize(880, 780);
    settings_view.load(QUrl::fromLocalFile(QString::fromStdString(pages + "/settings.html")));

    auto file = [&](const char* name) {
      return QUrl::fromLocalFile(QString::fromStdString(pages + "/" + name)).toString();
    };
    auto overlay = side_window(profile, file("overlay.html"), QRect(0, 0, 320, 420), true, false);
    auto roster = side_window(profile, file("roster.html"), QRect(0, 0, 320, 420), false, false);
    auto cam = side_window(profile, file("cam.html"), QRect(0, 0, 480, 300), true, false);
    return app.exec();
  }

  const QString base = QString::fromUtf8(argv[2]);
  QWidget main_window;
  main_window.resize(1440, 920);
  QWebEngineView* main_view = add_view(main_window, profile, false);
  QFile channel_js(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  channel_js.open(QIODevice::ReadOnly);
  auto* channel = new QWebChannel(main_view->page());
  channel->registerObject(QStringLiteral("bench"), new CheckIn(channel));
  main_view->page()->setWebChannel(channel);
  QWebEngineScript timer;
  timer.setSourceCode(QString::fromUtf8(channel_js.readAll()) + QString::fromUtf8(kStateTimer));
  timer.setInjectionPoint(QWebEngineScript::DocumentReady);
  timer.setWorldId(QWebEngineScript::MainWorld);
  timer.setRunsOnSubFrames(false);
  main_view->page()->scripts().insert(timer);
  main_view->load(QUrl(base + "/index.html"));
  main_window.show();
  if (argc >= 5)
    listen_keys(static_cast<std::uint8_t>(std::atoi(argv[3])), main_view->page(), QString::fromUtf8(argv[4]));

  QWidget settings_window;
  settings_window.resize(880, 780);
  add_view(settings_window, profile, false)->load(QUrl(base + "/settings.html"));

  auto overlay = side_window(profile, base + "/overlay.html", QRect(1460, 40, 320, 420), true, true);
  auto roster = side_window(profile, base + "/roster.html", QRect(1460, 480, 320, 420), false, true);
  auto cam = side_window(profile, base + "/cam.html", QRect(1460, 40, 480, 300), true, false);
  return app.exec();
}

#include "bare_webengine.moc"
