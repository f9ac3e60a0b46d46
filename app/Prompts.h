#pragma once

// Everything the dialogs show or ask outside their own windows goes through
// here: message boxes, the error beep, the wait cursor and the open-file
// dialog.  The program uses CQtPrompts; tests script the answers.

#include <QString>

class QWidget;

class IPrompts {
public:
    enum class Icon { Exclamation, Stop, Information };
    enum class Buttons { Ok, YesNoCancel };
    enum Answer { Ok = 1, Cancel = 2, Yes = 6, No = 7 };

    virtual ~IPrompts() = default;

    // A modal box owned by `owner`, captioned with the display name.
    virtual int messageBox(QWidget *owner, const QString &text, Icon icon,
                           Buttons buttons = Buttons::Ok, Answer defaultAnswer = Ok) = 0;
    virtual void beep() = 0;
    virtual void beginWaitCursor() = 0;
    virtual void endWaitCursor() = 0;
    // The chosen file, or an empty string when the user cancelled.
    virtual QString openFileName(QWidget *owner, const QString &filter,
                                 const QString &defaultSuffix) = 0;
};

// The wait cursor for one scope, restored on every path.
class WaitCursor {
public:
    explicit WaitCursor(IPrompts &prompts) : m_prompts(prompts) { m_prompts.beginWaitCursor(); }
    ~WaitCursor() { m_prompts.endWaitCursor(); }
    WaitCursor(const WaitCursor &) = delete;
    WaitCursor &operator=(const WaitCursor &) = delete;

private:
    IPrompts &m_prompts;
};

// The program's own name, as every message box's caption: the executable's
// file name without its extension.
QString displayName();

class CQtPrompts : public IPrompts {
public:
    int messageBox(QWidget *owner, const QString &text, Icon icon, Buttons buttons,
                   Answer defaultAnswer) override;
    void beep() override;
    void beginWaitCursor() override;
    void endWaitCursor() override;
    QString openFileName(QWidget *owner, const QString &filter,
                         const QString &defaultSuffix) override;
};
