// The program's start-up order around the one-copy rule, with a stand-in for
// its heavy part: the claim on the configuration folder (and the early answers
// from then on), a start-up that takes QUORIX_PROBE_START_MS, a window, and
// the hand-over of the socket to the shell's own answering. Starts in pairs on
// a loaded machine cost seconds this way, where the real program's would cost
// a minute each.
#include <QApplication>
#include <QWidget>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "main/one_copy.h"
#include "shell/other_starts.h"

int main(int argc, char** argv) {
  if (auto code = quorix::claim_one_copy()) return *code;
  const char* start_ms = std::getenv("QUORIX_PROBE_START_MS");
  std::this_thread::sleep_for(std::chrono::milliseconds(start_ms ? std::atoi(start_ms) : 0));
  QApplication app(argc, argv);
  QWidget main;
  main.setWindowTitle("QUORIX probe");
  main.resize(320, 200);
  main.show();
  quorix::StartAnswers::Handed handed = quorix::hand_over_later_starts();
  quorix::answer_other_starts(&app, handed.listen_fd, std::move(handed.waiting), [&main] {
    main.show();
    main.raise();
  });
  return QApplication::exec();
}
