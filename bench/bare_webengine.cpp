// The yardstick for the shell benchmark: a bare Qt WebEngine program with the
// same windows (a visible 1440 x 920 main window, a hidden 880 x 780 one), the
// same Chromium switches and the same pages, read from the page build folder.
//   bare_webengine <pages-dir>
#include <QApplication>
#include <QUrl>
#include <QWebEngineProfile>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string pages = argv[1];
  std::vector<std::string> args = {argv[0],
                                   "--disable-features=CalculateNativeWinOcclusion",
                                   "--disable-backgrounding-occluded-windows",
                                   "--disable-renderer-backgrounding",
                                   "--disable-background-timer-throttling"};
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  int n = static_cast<int>(cargs.size());
  QApplication app(n, cargs.data());
  auto* profile = new QWebEngineProfile(QStringLiteral("bare"), &app);

  QWebEngineView main_view;
  main_view.setPage(new QWebEnginePage(profile, &main_view));
  main_view.resize(1440, 920);
  main_view.load(QUrl::fromLocalFile(QString::fromStdString(pages + "/setup.html")));
  main_view.show();

  QWebEngineView settings_view;
  settings_view.setPage(new QWebEnginePage(profile, &settings_view));
  settings_view.resize(880, 780);
  settings_view.load(QUrl::fromLocalFile(QString::fromStdString(pages + "/settings.html")));

  int code = app.exec();
  return code;
}
