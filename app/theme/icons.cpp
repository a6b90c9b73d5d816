/*
 * Turns an icon name into a picture: a table leads to an SVG resource, its root element gets a
 * colour, and the result is rasterised at the number of device pixels wanted. themeIcon wraps the
 * SVG in an icon engine that Qt asks for each size and mode, and keeps the finished icons in a
 * hash. themePixmap skips that engine and its caches and draws at once in the caller's colour.
 * Both end in renderTinted, and both treat empty SVG data as an unknown name.
 */
#include "app/theme/icons.h"

#include <QFile>
#include <QHash>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QPixmapCache>
#include <QSvgRenderer>

#include <algorithm>
#include <array>
#include <utility>

#include "app/theme/dark_theme.h"

namespace vemra::ui {
namespace {

// The program's icon names and the Material Design icon (app/icons/<file>.svg) drawn for each.
constexpr std::array iconFiles{
    std::pair<std::string_view, std::string_view>{"folderOpen", "folder_open"},
    std::pair<std::string_view, std::string_view>{"search", "search"},
    std::pair<std::string_view, std::string_view>{"contentClear", "clear"},
    std::pair<std::string_view, std::string_view>{"upload", "upload"},
    std::pair<std::string_view, std::string_view>{"download", "download"},
    std::pair<std::string_view, std::string_view>{"viewRefresh", "refresh"},
    std::pair<std::string_view, std::string_view>{"contentAdd", "add"},
    std::pair<std::string_view, std::string_view>{"mediaSkipPrevious", "skip_previous"},
    std::pair<std::string_view, std::string_view>{"arrowBack", "arrow_back"},
    std::pair<std::string_view, std::string_view>{"arrowForward", "arrow_forward"},
    std::pair<std::string_view, std::string_view>{"mediaSkipNext", "skip_next"},
    std::pair<std::string_view, std::string_view>{"delete", "delete"},
    std::pair<std::string_view, std::string_view>{"warning", "warning"},
    std::pair<std::string_view, std::string_view>{"confirm", "check"},
    std::pair<std::string_view, std::string_view>{"documentCreate", "note_add"},
    std::pair<std::string_view, std::string_view>{"folderNew", "create_new_folder"},
    std::pair<std::string_view, std::string_view>{"grid", "grid_on"},
    std::pair<std::string_view, std::string_view>{"visibility", "visibility"},
    std::pair<std::string_view, std::string_view>{"file", "insert_drive_file"},
    std::pair<std::string_view, std::string_view>{"account", "account_circle"},
    std::pair<std::string_view, std::string_view>{"logout", "logout"},
    std::pair<std::string_view, std::string_view>{"cloud", "cloud"},
    std::pair<std::string_view, std::string_view>{"settings", "settings"},
    std::pair<std::string_view, std::string_view>{"help", "help"},
    std::pair<std::string_view, std::string_view>{"error", "error"},
    std::pair<std::string_view, std::string_view>{"information", "info"},
};

// The SVG of a named icon, or nothing for an unknown name.
QByteArray iconSvg(std::string_view name) {
  for (const auto& [iconName, file] : iconFiles) {
    if (iconName != name) continue;
    // The file name is passed with its explicit length, as a string_view need not end in a null.
    // "folderOpen" gives ":/icons/folder_open.svg".
    QFile svg(QStringLiteral(":/icons/%1.svg").arg(QLatin1StringView(file.data(), qsizetype(file.size()))));
    // A listed icon whose resource can't be opened leaves a warning, then looks like an unknown
    // name to the callers.
    if (!svg.open(QIODevice::ReadOnly)) {
      qWarning("icon %s: %s", qPrintable(svg.fileName()), qPrintable(svg.errorString()));
      return {};
    }
    return svg.readAll();
  }
  return {};
}

// Draws an SVG without a fill of its own in one colour, square icons centred in a rectangle of
// another shape.
QPixmap renderTinted(const QByteArray& svg, QSize device, const QColor& color) {
  QByteArray tinted = svg;
  // HexRgb drops the alpha channel, so a translucent colour is drawn opaque. The pattern ends in a
  // space, so it matches a tag only when a space and its attributes follow directly.
  tinted.replace("<svg ", "<svg fill=\"" + color.name(QColor::HexRgb).toLatin1() + "\" ");
  QImage image(device, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialised pixels; without this, garbage would show around the shape.
  image.fill(Qt::transparent);
  QSvgRenderer renderer(tinted);
  QPainter painter(&image);
  // A 40 × 24 device gives a side of 24, drawn 8 pixels in from the left and 0 from the top.
  const int side = std::min(device.width(), device.height());
  renderer.render(&painter, QRectF((device.width() - side) / 2.0, (device.height() - side) / 2.0, side, side));
  // The painter has to let go of the image before it is moved into the pixmap.
  painter.end();
  return QPixmap::fromImage(std::move(image));
}

// The SVG files carry no fill of their own (black by default), so the colour is set on the root
// element; the rendering is done per size and mode on demand, so the icon is sharp at any size
// and on any screen scale.
class TintedSvgEngine final : public QIconEngine {
 public:
  TintedSvgEngine(QString name, QByteArray svg) : name_(std::move(name)), svg_(std::move(svg)) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    // The scale comes from the device being painted on, so the pixmap has one pixel for each
    // physical pixel of the target.
    const qreal scale = painter->device() ? painter->device()->devicePixelRatio() : 1.0;
    painter->drawPixmap(rect, scaledPixmap(rect.size(), mode, state, scale));
  }

  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }

  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    // No screen is known here, so the size is taken as plain pixels.
    return scaledPixmap(size, mode, state, 1.0);
  }

  QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State, qreal scale) override {
    // 24 × 24 at a scale of 1.5 becomes 36 × 36 device pixels.
    const QSize device = (QSizeF(size) * scale).toSize();
    if (device.isEmpty()) return {};
    // Active and Selected share the normal picture; just Disabled has its own colour.
    const bool disabled = mode == QIcon::Disabled;
    // The key holds device pixels rather than the scale, so 24 at scale 2 and 48 at scale 1 share
    // one entry.
    const QString key = QStringLiteral("vemra-icon/%1/%2/%3x%4")
                            .arg(name_)
                            .arg(disabled ? 'd' : 'n')
                            .arg(device.width())
                            .arg(device.height());
    QPixmap pm;
    if (!QPixmapCache::find(key, &pm)) {
      pm = render(device, DarkTheme::Color(disabled ? u"disabled" : u"foreground"));
      QPixmapCache::insert(key, pm);
    }
    // Set after the cache is consulted, on this copy alone: the cached picture may serve another
    // scale next time.
    pm.setDevicePixelRatio(scale);
    return pm;
  }

  // The copy is cheap, since QString and QByteArray share their data until one is changed.
  QIconEngine* clone() const override { return new TintedSvgEngine(*this); }
  QString key() const override { return QStringLiteral("vemra-tinted-svg"); }
  QString iconName() override { return name_; }
  bool isNull() override { return svg_.isEmpty(); }

 private:
  QPixmap render(QSize device, const QColor& color) const { return renderTinted(svg_, device, color); }

  QString name_;
  QByteArray svg_;
};

}  // namespace

QIcon themeIcon(std::string_view name) {
  static QHash<QString, QIcon> cache;
  const QString key = QString::fromUtf8(name.data(), qsizetype(name.size()));
  if (auto it = cache.constFind(key); it != cache.constEnd()) return *it;

  QByteArray svg = iconSvg(name);
  // A failed lookup is not cached, so the next call with that name searches the table again.
  if (svg.isEmpty()) return {};
  // The QIcon takes ownership of the engine, and copies of the icon share it.
  QIcon icon(new TintedSvgEngine(key, std::move(svg)));
  cache.insert(key, icon);
  return icon;
}

QPixmap themePixmap(std::string_view name, const QColor& color, int side, qreal scale) {
  QByteArray svg = iconSvg(name);
  if (svg.isEmpty()) return {};
  // A side of 16 at a scale of 1.25 is drawn 20 pixels wide.
  const int device = qRound(side * scale);
  QPixmap pm = renderTinted(svg, QSize(device, device), color);
  // Makes the picture take up side × side logical pixels again, however many device pixels it has.
  pm.setDevicePixelRatio(scale);
  return pm;
}

}  // namespace vemra::ui
