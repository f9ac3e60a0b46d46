#pragma once

#include <QDialog>

// Program version and the maker's rights notice.
class CAboutBox : public QDialog {
    Q_OBJECT

public:
    explicit CAboutBox(QWidget *parent = nullptr);
};
