// The "Справка" and "О программе" entries of the catalogue menu: the guide with its pictures, the
// version, where the files live and the licences.

#include <QDialog>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextBrowser>
#include <QtTest>

#include "app/app/about.h"
#include "app/app/catalog_menu.h"
#include "app/app/controller.h"
#include "app/app/data_place.h"
#include "app/app/program.h"
#include "app/theme/dark_theme.h"
#include "tests/app/ui_test_util.h"

using namespace vemra;
using namespace vemra::ui;

// The tests share one window, controller and temporary folder, set up once in initTestCase. Qt
// Test runs the slots in the order they are declared.
class AboutTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir;
  QMainWindow* window = nullptr;
  Controller* ctl = nullptr;
  // Filled by the recorder that initTestCase installs, and kept from one test to the next, so a
  // test that counts messages clears it first.
  QList<ShownMessage> messages;

  // The first visible widget of this type and object name, or null. A closed dialog may still be a
  // child of the window, so finding it by name alone would not prove that it is on screen.
  template <class W>
  W* shown(const char* name) {
    for (auto* w : window->findChildren<W*>(QString::fromLatin1(name))) {
      if (w->isVisible()) return w;
    }
    return nullptr;
  }

 private slots:
  void initTestCase() {
    applyDarkTheme(*qApp);
    uitest::recordMessages(messages);
    window = new QMainWindow;
    window->resize(1200, 760);
    ctl = new Controller(window, dir.path());
    window->show();
    // open() gives a value that tests false on success, hence the negation.
    QVERIFY(!ctl->open(QDir(ctl->dir()).filePath(QStringLiteral("Парфюм.db"))));
  }
  void cleanupTestCase() {
    // The catalogue is closed while its window still exists; the temporary folder goes last, with
    // the test object.
    ctl->closeCurrent();
    delete window;
  }

  void aboutShowsVersionPlaceAndLicences() {
    QMenu* menu = catalogMenu(ctl, {}, QPoint(10, 10));
    uitest::menuAction(menu, QStringLiteral("О программе"))->trigger();
    menu->close();
    auto* about = shown<QDialog>("aboutDialog");
    QVERIFY(about);
    QCOMPARE(about->windowTitle(), QStringLiteral("О программе"));
    const QString version = about->findChild<QLabel*>("version")->text();
    QCOMPARE(version, QStringLiteral("Версия ") + versionText());
    // The comparison above would pass for any text versionText() gives; this pins the major
    // version to 0 and has to change with it.
    QVERIFY(version.startsWith(QStringLiteral("Версия 0.")));
    const QString place = about->findChild<QLabel*>("dataPlace")->text();
    QVERIFY2(place.startsWith(QStringLiteral("Каталоги и настройки хранятся в папке пользователя:")), qPrintable(place));
    QVERIFY(place.endsWith(QDir::toNativeSeparators(dir.path())));
    const QString licences = about->findChild<QPlainTextEdit*>("licences")->toPlainText();
    QVERIFY(licences.contains(QStringLiteral("Material Design icons")));
    // A heading from inside the Apache 2.0 text; the MIT grant is looked for below. Together they
    // show that licence texts are included, not just names.
    QVERIFY(licences.contains(QStringLiteral("TERMS AND CONDITIONS FOR USE, REPRODUCTION, AND DISTRIBUTION")));
    QVERIFY(licences.contains(QStringLiteral("Niels Lohmann")));
    QVERIFY(licences.contains(QStringLiteral("Permission is hereby granted")));
    QVERIFY(!licences.contains(QStringLiteral("unspecified")));
    QVERIFY(about->findChild<QLabel*>("ownLicence")->text().contains(QStringLiteral("лицензии Apache 2.0")));
    uitest::shoot(about, QStringLiteral("about"));
    about->close();
  }

  void theProgramsOwnFolderCountsAsPortable() {
    QVERIFY(besideExecutable(baseDir()));
    // The same folder spelled with a trailing "/." must still match, so a plain comparison of path
    // strings would not do.
    QVERIFY(besideExecutable(baseDir() + QStringLiteral("/.")));
    QVERIFY(!besideExecutable(dir.path()));
    // The guide is sought relative to the executable: a program in /opt/vemra/bin looks in
    // /opt/vemra/share/vemra.
    QCOMPARE(guideFile(), QDir::cleanPath(QCoreApplication::applicationDirPath() + "/../share/vemra/руководство.md"));
  }

  void theGuideOpensWithEveryPicture() {
    // The guide's folder comes from the environment, as guideFile() points to an installed copy
    // that this test does not have.
    const QString file = qEnvironmentVariable("VEMRA_GUIDE_DIR") + QStringLiteral("/руководство.md");
    QDialog* guide = showGuide(window, file);
    QVERIFY(guide);
    QCOMPARE(guide->windowTitle(), QStringLiteral("Справка"));
    QTextDocument* doc = guide->findChild<QTextBrowser*>("guideText")->document();
    QVERIFY(doc->toPlainText().contains(QStringLiteral("Первый запуск")));
    int pictures = 0;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
      // A picture in a QTextDocument is a text fragment with an image format, so each block's
      // fragments are walked to find them.
      for (auto it = b.begin(); !it.atEnd(); ++it) {
        QTextFormat f = it.fragment().charFormat();
        if (!f.isImageFormat()) continue;
        const QString name = f.toImageFormat().name();
        QVariant data = doc->resource(QTextDocument::ImageResource, QUrl(name));
        // QTextBrowser hands pictures over as pixmaps; the other kinds are there for safety.
        QImage image = data.typeId() == QMetaType::QPixmap  ? data.value<QPixmap>().toImage()
                       : data.typeId() == QMetaType::QImage ? data.value<QImage>()
                                                            : QImage::fromData(data.toByteArray());
        // A picture that cannot be loaded ends up here as a null image: an invalid variant gives
        // an empty byte array, from which QImage reads nothing.
        QVERIFY2(!image.isNull(), qPrintable("picture not found: " + name));
        ++pictures;
      }
    }
    // Without a lower bound the loop would also pass for a guide in which no picture was
    // recognised.
    QVERIFY(pictures >= 10);
    uitest::shoot(guide, QStringLiteral("guide"));
    guide->close();
  }

  void theMenuEntryOpensTheGuideOrSaysItIsMissing() {
    messages.clear();
    QMenu* menu = catalogMenu(ctl, {}, QPoint(10, 10));
    uitest::menuAction(menu, QStringLiteral("Справка"))->trigger();
    menu->close();
    // This test program is not installed: no share/vemra beside it.
    QCOMPARE(messages.size(), 1);
    // The size check above returns from the test when it fails, so messages[0] exists here.
    QCOMPARE(messages[0].kind, MessageKind::Error);
    QCOMPARE(messages[0].text, QStringLiteral("Руководство не найдено: ") + QDir::toNativeSeparators(guideFile()));
    QVERIFY(!shown<QDialog>("guideWindow"));
  }
};

// Creates the QApplication that the widgets and qApp need. The moc file is included after the
// class because Q_OBJECT is used in a .cpp file.
QTEST_MAIN(AboutTest)
#include "about_test.moc"
