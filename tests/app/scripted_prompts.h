#pragma once

// Prompts for tests: records every box and answers from a script.

#include "Prompts.h"

#include <QProgressBar>
#include <QWidget>

#include <deque>
#include <functional>
#include <ostream>
#include <vector>

// Readable QStrings in test failures.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

struct ScriptedPrompts : IPrompts {
    struct Box {
        QString text;
        Icon icon;
        Buttons buttons;
        Answer defaultAnswer;
        QString owner;         // the owning window's objectName
        int progress = -1;     // the owner's progress bar, if it has one
        int progressMax = -1;
        bool watchedEnabled = true;
    };

    std::vector<Box> boxes;
    std::deque<int> answers;  // for Yes/No/Cancel boxes; empty: the default
    std::deque<QString> files; // for the open-file dialog; empty: cancelled
    int beeps = 0;
    int waitDepth = 0;
    int waitCursors = 0;      // times the wait cursor was shown
    int waitDepthAtLastBox = 0;

    QWidget *watched = nullptr; // a window whose enabled state each box records
    std::function<void(QWidget *owner)> onBox; // runs as each box would show

    int messageBox(QWidget *owner, const QString &text, Icon icon, Buttons buttons,
                   Answer defaultAnswer) override
    {
        Box box{text, icon, buttons, defaultAnswer, owner ? owner->objectName() : QString()};
        if (auto *bar = owner ? owner->findChild<QProgressBar *>("IDC_PROGRESS") : nullptr) {
            box.progress = bar->value();
            box.progressMax = bar->maximum();
        }
        box.watchedEnabled = watched ? watched->isEnabled() : true;
        boxes.push_back(box);
        if (onBox)
            onBox(owner);
        waitDepthAtLastBox = waitDepth;
        if (buttons == Buttons::Ok)
            return Ok;
        if (answers.empty())
            return defaultAnswer;
        const int a = answers.front();
        answers.pop_front();
        return a;
    }
    void beep() override { ++beeps; }
    void beginWaitCursor() override
    {
        ++waitDepth;
        ++waitCursors;
    }
    void endWaitCursor() override { --waitDepth; }
    QString openFileName(QWidget *, const QString &, const QString &) override
    {
        if (files.empty())
            return {};
        QString f = files.front();
        files.pop_front();
        return f;
    }

    std::vector<QString> texts() const
    {
        std::vector<QString> out;
        for (const Box &b : boxes)
            out.push_back(b.text);
        return out;
    }
};
