/*
 * Builds the guide window and the about dialog and shows both without blocking the caller. Each
 * window deletes itself when closed, so a returned pointer is good only until then. The guide is
 * Markdown read from disk, and its wide pictures are scaled down once the text is loaded; the
 * licence texts come from the program's Qt resources. The about dialog's help button opens the
 * same guide window.
 */
#include "app/app/about.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QImage>
#include <QPixmap>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QUrl>
#include <QVBoxLayout>

#include "app/app/controller.h"
#include "app/app/data_place.h"
#include "app/app/program.h"
#include "app/dialogs/message.h"
#include "app/theme/dark_theme.h"

namespace vemra::ui {

namespace {

QString resourceText(const QString& path) {
  // A resource that can't be opened gives an empty string: the licence field then lacks that text,
  // and no error is raised.
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QLabel* selectableLabel(const QString& text) {
  auto* label = new QLabel(text);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

// Screenshots are as wide as the program's window; shown at most `width` wide, keeping their shape.
void fitPictures(QTextDocument* doc, int width) {
  for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      QTextFragment fragment = it.fragment();
      if (!fragment.charFormat().isImageFormat()) continue;
      QTextImageFormat picture = fragment.charFormat().toImageFormat();
      QVariant data = doc->resource(QTextDocument::ImageResource, QUrl(picture.name()));
      // The picture may be held as a pixmap or an image. One that could not be loaded has no
      // width, so the next check skips it.
      QSize size = data.typeId() == QMetaType::QPixmap ? data.value<QPixmap>().size() : data.value<QImage>().size();
      if (size.width() <= width) continue;
      picture.setWidth(width);
      // A 1280x800 picture shown 900 wide gets a height of 800 * 900 / 1280 = 562.5; the cast
      // keeps the division in floating point.
      picture.setHeight(double(size.height()) * width / size.width());
      QTextCursor cursor(doc);
      // setCharFormat restyles the selection, so the anchor goes to the fragment's start and the
      // position to its end.
      cursor.setPosition(fragment.position());
      cursor.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
      cursor.setCharFormat(picture);
    }
  }
}

}  // namespace

QString guideFile() {
  // cleanPath resolves the ".." in the text alone: from /usr/bin it gives
  // /usr/share/vemra/руководство.md. Whether the file exists is checked in showGuide.
  return QDir::cleanPath(baseDir() + QStringLiteral("/../share/vemra/руководство.md"));
}

QDialog* showGuide(QWidget* parent, const QString& file) {
  if (!QFileInfo(file).isFile()) {
    showError(parent, QStringLiteral("Руководство не найдено: %1").arg(QDir::toNativeSeparators(file)));
    return nullptr;
  }
  auto* window = new QDialog(parent);
  window->setObjectName(QStringLiteral("guideWindow"));
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowTitle(QStringLiteral("Справка"));
  window->resize(960, 720);
  auto* layout = new QVBoxLayout(window);
  auto* text = new QTextBrowser;
  text->setObjectName(QStringLiteral("guideText"));
  text->setOpenExternalLinks(true);
  // Pictures are found relative to the guide's own folder.
  text->setSource(QUrl::fromLocalFile(QFileInfo(file).absoluteFilePath()), QTextDocument::MarkdownResource);
  // Needs the document that setSource has just filled. 900 is 60 less than the window's starting
  // width; resizing the window later does not scale the pictures again.
  fitPictures(text->document(), 900);
  layout->addWidget(text);
  window->show();
  return window;
}

QDialog* showAbout(Controller* ctl) {
  auto* dialog = new QDialog(ctl->window());
  dialog->setObjectName(QStringLiteral("aboutDialog"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(QStringLiteral("О программе"));
  dialog->resize(620, 560);
  auto* layout = new QVBoxLayout(dialog);

  auto* name = new QLabel(QStringLiteral("Вемра"));
  name->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: bold;"));
  layout->addWidget(name);
  auto* version = selectableLabel(QStringLiteral("Версия %1").arg(versionText()));
  version->setObjectName(QStringLiteral("version"));
  layout->addWidget(version);

  // dir() is the catalogs folder, so its parent is the data folder, which holds vemra.json too.
  // The native separators are for display; besideExecutable gets the path without them.
  const QString base = QDir::toNativeSeparators(QFileInfo(ctl->dir()).absolutePath());
  auto* place = selectableLabel(
      besideExecutable(QFileInfo(ctl->dir()).absolutePath())
          ? QStringLiteral("Каталоги и настройки хранятся рядом с программой (переносная копия):\n%1").arg(base)
          : QStringLiteral("Каталоги и настройки хранятся в папке пользователя:\n%1").arg(base));
  place->setObjectName(QStringLiteral("dataPlace"));
  layout->addWidget(place);

  auto* own = selectableLabel(QStringLiteral(
      "Вемра — свободная программа: её можно использовать, изменять и распространять на условиях "
      "лицензии Apache 2.0 (текст ниже). Программа предоставляется «как есть», без каких-либо гарантий."));
  own->setObjectName(QStringLiteral("ownLicence"));
  layout->addWidget(own);
  layout->addWidget(selectableLabel(QStringLiteral(
      "Встроены в программу: значки Material Design (Apache License 2.0) и библиотека nlohmann/json "
      "(лицензия MIT). Библиотеки системы, которыми пользуется программа: Qt 6 (LGPL 3), QtKeychain "
      "(BSD), SQLite (общественное достояние), ICU (лицензия Unicode), PCRE2 (BSD), libcurl (лицензия "
      "curl).")));
  auto* licences = new QPlainTextEdit;
  licences->setObjectName(QStringLiteral("licences"));
  licences->setReadOnly(true);
  licences->setLineWrapMode(QPlainTextEdit::NoWrap);  // the texts come with their own line breaks
  licences->setPlainText(resourceText(QStringLiteral(":/desktop/copyright")) +
                         QStringLiteral("\n\nApache License 2.0\n\n") +
                         resourceText(QStringLiteral(":/icons/LICENSE")));
  // The only stretch factor in this layout: the licence texts take the spare height when the
  // dialog grows.
  layout->addWidget(licences, 1);

  auto* buttons = new QDialogButtonBox;
  auto* guide = buttons->addButton(QStringLiteral("Справка"), QDialogButtonBox::HelpRole);
  guide->setObjectName(QStringLiteral("guideButton"));
  setImportance(buttons->addButton(QStringLiteral("Закрыть"), QDialogButtonBox::RejectRole), Importance::High);
  // reject() deletes the dialog as closing its window does, because WA_DeleteOnClose is set.
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  // The guide's parent is the main window, not this dialog, so the guide stays open after the
  // dialog is gone.
  QObject::connect(guide, &QPushButton::clicked, dialog, [dialog] { showGuide(dialog->parentWidget()); });
  layout->addWidget(buttons);
  dialog->show();
  return dialog;
}

}  // namespace vemra::ui
