#pragma once

#include <QComboBox>

#include <functional>

// The unit list: rebuilt every time the user opens it, before it shows.
class CUnitCombo : public QComboBox {
    Q_OBJECT

public:
    explicit CUnitCombo(QWidget *parent = nullptr) : QComboBox(parent) {}

    std::function<void()> onDropdown;

    void showPopup() override
    {
        if (onDropdown)
            onDropdown();
        QComboBox::showPopup();
    }
};
