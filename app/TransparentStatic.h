#pragma once

#include <QImage>
#include <QLabel>

// A picture control that draws its bitmap with exact magenta (255, 0, 255) as
// the transparent colour: the dialog shows through there and wherever the
// bitmap does not reach.  The picture sits unscaled at the top left.
class CTransparentStatic : public QLabel {
    Q_OBJECT

public:
    explicit CTransparentStatic(QWidget *parent = nullptr) : QLabel(parent) {}

    // The picture with every exactly magenta pixel made fully transparent.
    static QImage colourKeyed(const QImage &picture);

protected:
    void paintEvent(QPaintEvent *event) override;
};
