#pragma once

#include <QString>

class IPrompts;
class QWidget;

// The open-file dialog of the firmware update: two filter entries, "kxu" by
// default, no read-only option.  Disables its owner while it is open and gives
// the focus back to where it was.
class CMyFileDialog {
public:
    static constexpr const char *kDefaultExtension = "kxu";
    static constexpr const char *kFilterName = "Flash update files";
    static constexpr const char *kAllFiles = "All files";

    CMyFileDialog(IPrompts &prompts, QWidget *owner) : m_prompts(prompts), m_owner(owner) {}

    // "Flash update files (*.kxu);;All files (*.*)"
    static QString filter();

    // The chosen file's full path, or an empty string when cancelled.
    QString DoModal();

private:
    IPrompts &m_prompts;
    QWidget *m_owner;
};
