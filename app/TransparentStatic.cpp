#include "TransparentStatic.h"

#include <QPainter>

namespace {
constexpr QRgb kTransparent = 0xFFFF00FF; // magenta, opaque
}

QImage CTransparentStatic::colourKeyed(const QImage &picture)
{
    QImage out = picture.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < out.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x)
            if ((line[x] | 0xFF000000u) == kTransparent)
                line[x] = 0;
    }
    return out;
}

void CTransparentStatic::paintEvent(QPaintEvent *event)
{
    const QPixmap picture = pixmap();
    if (picture.isNull()) {
        QLabel::paintEvent(event); // no bitmap: a plain static control
        return;
    }
    // Drawn over whatever the parent painted: no background of our own.
    QPainter painter(this);
    painter.drawImage(QPoint(0, 0), colourKeyed(picture.toImage()));
}
