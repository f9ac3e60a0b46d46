/*
 * Runs one unit's job and keeps its shared UnitRun record up to date. runUnitJob repeats attempts,
 * and each attempt is a fresh Job whose CUnitSession ends with it. Job::run goes through connect,
 * an optional read, an optional firmware update and an optional settings apply, then an optional
 * check read, and always tries a release. During the update a RunReport passes the engine's steps
 * and bar into the run and turns each step into a timed entry. Views on other threads read the
 * atomic fields while it runs, and read the outcome only after `finished`, which is set last. The
 * file also holds the helpers that name steps and outcomes and that flatten or escape message
 * text.
 */
#include "UnitRun.h"

#include "ConfigImage.h"
#include "FlashImage.h"
#include "UnitSession.h"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace kx40::cli {

using Step = IUpdateReport::Step;

// Running maps to "-" because a running unit has no result word yet. The trailing "?" is reached
// only by a value outside the listed enumerators.
const char *outcomeWord(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Running: return "-";
    case Outcome::Ok: return "ok";
    case Outcome::Failed: return "failed";
    case Outcome::Released: return "released";
    case Outcome::Skipped: return "skipped";
    }
    return "?";
}

// fail() turns an Exchange failure into Gone when the link reports the unit gone, so a unit that
// left the bus is never retried.
bool curable(FailureKind kind)
{
    return kind == FailureKind::Exchange;
}

// In Update, an engineStep of -1 means the engine has not yet reported a step, and the text is
// "update". Otherwise it is the engine's step name; Program with segment 2 appends " segment 2".
// Waiting and Finished never carry an engine step.
std::string stepText(Stage stage, int engineStep, int segment)
{
    switch (stage) {
    case Stage::Waiting: return "waiting";
    case Stage::Connect: return "connect";
    case Stage::Read: return "read";
    case Stage::Update: {
        if (engineStep < 0)
            return "update";
        std::string s = stepName(Step(engineStep));
        if (Step(engineStep) == Step::Program && segment > 0)
            s += " segment " + std::to_string(segment);
        return s;
    }
    case Stage::Apply: return "apply";
    case Stage::Check: return "check";
    case Stage::Restart: return "restart";
    case Stage::Finished: return "-";
    }
    return "?";
}

// Going through the free function gives the job's step records and every view the same text.
std::string UnitRun::stepText() const { return cli::stepText(stage, engineStep, segment); }

// A finished Ok run shows 100 even if no range was ever set. Otherwise the position is clamped to
// 0..max(end,1) and scaled in 64 bits. With end 400 and position 150: 15000/400 gives 37. A
// position of 500 clamps to 400 and gives 100. An end of 0 gives 0.
int UnitRun::percent() const
{
    if (finished && outcome == Outcome::Ok)
        return 100;
    const int e = end.load();
    const int pos = std::clamp(position.load(), 0, std::max(e, 1));
    return e > 0 ? int(int64_t(pos) * 100 / e) : 0;
}

// While running, the time is measured live from `start`. Once finished, it is the stored total
// over all attempts.
double UnitRun::elapsed() const { return finished ? seconds : secondsSince(start.load()); }

// Each newline becomes one space, except at the start or after a space. "a\n\nb" traces to 'a',
// then "a ", the second newline is skipped, then "a b".
std::string oneLine(const std::string &text)
{
    std::string line;
    for (char c : trimEnd(text)) {
        if (c != '\n')
            line += c;
        else if (!line.empty() && line.back() != ' ')
            line += ' ';
    }
    return line;
}

// The lead byte gives the sequence length and its payload bits, and every following byte must be
// 10xxxxxx. Overlong, surrogate and over-range code points fail. Each failing lead byte is escaped
// alone and the scan resumes at the next byte.
std::string utf8Safe(const std::string &text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string safe;
    safe.reserve(text.size());
    // The bytes are read as unsigned so that tests such as c < 0x80 hold whatever the signedness
    // of char.
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        // len stays 0 for a stray continuation byte or a lead byte of 0xF8 and above, which makes
        // valid false below.
        size_t len = 0;
        uint32_t cp = 0;
        if (c < 0x80)
            len = 1, cp = c;
        else if ((c & 0xE0) == 0xC0)
            len = 2, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0)
            len = 3, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0)
            len = 4, cp = c & 0x07;
        // The length must fit in the text before any continuation byte is read. A lone 0xC3 at the
        // end becomes \xC3.
        bool valid = len > 0 && i + len <= n;
        // The loop stops at the first byte that is not a continuation. cp is then unused, because
        // valid is already false.
        for (size_t k = 1; valid && k < len; ++k) {
            valid = (s[i + k] & 0xC0) == 0x80;
            cp = cp << 6 | (s[i + k] & 0x3F);
        }
        // No overlong forms, no surrogates, nothing past U+10FFFF.
        static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        // least[len] is the smallest code point that needs len bytes. "\xC0\x80" decodes to 0,
        // which is below 0x80, so it fails.
        valid = valid && cp >= least[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (valid) {
            safe.append(text, i, len);
            i += len;
        } else {
            // Only the lead byte is escaped here. In "\xC0\x80", the next pass sees 0x80 with len
            // 0 and escapes it too, giving \xC0\x80 as eight characters.
            safe += "\\x";
            safe += hex[c >> 4];
            safe += hex[c & 0x0F];
            ++i;
        }
    }
    return safe;
}

namespace {

// The engine's report, filling the unit's run.
class RunReport final : public IUpdateReport {
public:
    // `stepped` is Job::noteStep, so each engine step also becomes a timed step entry. `interrupt`
    // may be null, and then no wait is ever announced.
    RunReport(UnitRun &run, const JobHooks &hooks, const std::atomic<bool> *interrupt,
              std::function<void()> stepped)
        : m_run(run), m_hooks(hooks), m_interrupt(interrupt), m_stepped(std::move(stepped))
    {
    }

    // The engine calls this during long work, which lets an interrupt that arrives mid-step still
    // be announced.
    void pumpMessages() override { noteInterrupt(); }
    // advance is relative and setPosition absolute. Both write the atomic that percent() reads on
    // other threads.
    void advance(int n) override { m_run.position += n; }
    void setRange(int end) override { m_run.end = end; }
    void setPosition(int position) override { m_run.position = position; }
    void stepStarted(Step step, int segment) override
    {
        // The step and segment are stored before m_stepped runs, because noteStep records
        // stepText(), which reads them.
        m_run.engineStep = int(step);
        m_run.segment = segment;
        // erasing latches for the rest of the attempt. Only runUnitJob clears it between attempts,
        // and it makes the next attempt count as having changed the unit.
        if (step == Step::Erase)
            m_run.erasing = true;
        m_stepped();
        noteInterrupt();
    }
    void message(const FlashFileMessage &message) override
    {
        // A failure's bar stays where it stopped; success fills it.
        if (message.icon == FlashFileMessage::Icon::Information)
            m_run.position = m_run.end.load();
    }

private:
    void noteInterrupt()
    {
        // The wait is announced only once per report, and only after the erase began. Before the
        // erase nothing is said here.
        if (m_noted || !m_run.erasing || !m_interrupt || !m_interrupt->load())
            return;
        m_noted = true;
        if (m_hooks.interruptWaits)
            m_hooks.interruptWaits(m_run);
    }

    UnitRun &m_run;
    const JobHooks &m_hooks;
    const std::atomic<bool> *m_interrupt;
    std::function<void()> m_stepped;
    // Set on the first announcement, so interruptWaits runs at most once per attempt.
    bool m_noted = false;
};

// Holds one attempt. The session is a member, so when runUnitJob's scope destroys the Job, the
// session ends and the unit is released.
class Job {
public:
    Job(const JobSpec &spec, const UnitSet &units, const std::atomic<bool> *interrupt, UnitRun &run,
        const JobHooks &hooks)
        : m_spec(spec), m_units(units), m_interrupt(interrupt), m_run(run), m_hooks(hooks)
    {
    }

    // When an earlier attempt changed the unit, this attempt runs even though an interrupt was
    // requested. closeStep runs before Finished so the last step gets its time.
    void run()
    {
        // An earlier attempt that began the erase left nothing to keep: this one finishes.
        if (stopRequested() && !m_run.changedBefore) {
            m_run.outcome = Outcome::Skipped;
            m_run.message = "not started: interrupted";
        } else {
            work();
            release();
        }
        closeStep();
        m_run.seconds = secondsSince(m_run.start.load());
        m_run.stage = Stage::Finished;
    }

    // Something threw: the unit is released (the session's destructor) and
    // the job fails with what is known.
    void failInternally(const std::string &what)
    {
        // An outcome already set to Failed, Released or Skipped is kept. Ok becomes Failed,
        // because the throw may have come from release() after a successful work().
        if (m_run.outcome == Outcome::Running || m_run.outcome == Outcome::Ok) {
            m_run.outcome = Outcome::Failed;
            m_run.failedStep = m_run.stepText();
            m_run.message = "Internal error: " + what;
            m_run.failureKind = FailureKind::Internal;
        }
        closeStep();
        m_run.seconds = secondsSince(m_run.start.load());
        m_run.stage = Stage::Finished;
    }

private:
    // A null interrupt pointer means a stop is never requested.
    bool stopRequested() const { return m_interrupt && m_interrupt->load(); }

    void closeStep()
    {
        // The last step's time runs from m_stepBegan to now. Before the first step there is
        // nothing to close.
        if (!m_run.steps.empty())
            m_run.steps.back().seconds = secondsSince(m_run.start.load()) - m_stepBegan;
    }

    void noteStep()
    {
        // The previous step is closed first, so each step's time lasts until the next one begins.
        closeStep();
        m_stepBegan = secondsSince(m_run.start.load());
        m_run.steps.push_back({m_run.stepText(), 0});
        if (m_hooks.stepStarted)
            m_hooks.stepStarted(m_run);
    }

    void begin(Stage stage)
    {
        // The bar and the engine step are reset so that stepText() shows this stage's name and not
        // the previous stage's engine step.
        m_run.engineStep = -1;
        m_run.segment = 0;
        m_run.end = 0;
        m_run.position = 0;
        m_run.stage = stage;
        if (stage != Stage::Update) // the engine names its own first step
            noteStep();
    }

    // Returns false so callers can write `return ok || fail(...)`. The step text is taken now,
    // while it still names the stage that failed.
    bool fail(const std::string &message, FailureKind kind = FailureKind::Exchange)
    {
        m_run.outcome = Outcome::Failed;
        m_run.failedStep = m_run.stepText();
        m_run.message = trimEnd(message);
        // An exchange fails at once, whatever it was, when the unit has gone.
        m_run.failureKind = kind == FailureKind::Exchange && unitGone() ? FailureKind::Gone : kind;
        return false;
    }

    // The link is asked only once the loader has bound one. Before that, the unit cannot be judged
    // gone.
    bool unitGone() { return m_session.loader().link() && m_session.link().isGone(); }

    // Released rather than Failed, so runUnitJob does not retry.
    bool releasedUntouched(const std::string &message)
    {
        m_run.outcome = Outcome::Released;
        m_run.message = message;
        return false;
    }

    // Back into the bootloader after the update restarted the unit.
    bool reenter()
    {
        // Without an update earlier in this attempt, the session is still held and nothing needs
        // to be done.
        if (m_session.isConnected())
            return true;
        // beginCommand precedes enter on each re-entry. lastError() supplies the detail when entry
        // fails.
        m_session.beginCommand();
        return m_session.enter() || fail("Can't connect to KX40\n" + m_session.lastError());
    }

    bool readImage()
    {
        // The image read is left in m_session.config().image for the caller.
        return m_session.config().readImage() ||
               fail("Can't read configuration:\n" + m_session.lastError());
    }

    // Each stage returns as soon as it fails, leaving Failed or Released behind. Ok is set only
    // after every requested stage succeeded.
    void work()
    {
        begin(Stage::Connect);
        std::string message;
        if (!startUnit(m_session, m_units, m_run.serial, m_spec.enterLead, message)) {
            // Opened, the link is bound: the bootloader did not answer.
            fail(message, m_session.loader().link() ? FailureKind::Exchange : FailureKind::Open);
            return;
        }
        if (m_spec.readAround) {
            begin(Stage::Read);
            if (!readImage())
                return;
            // What the unit held before the job, not what an earlier attempt
            // left: the first read (an attempt that failed before it changed nothing).
            if (!m_run.imageBefore)
                m_run.imageBefore = m_session.config().image;
        }
        if (m_spec.image && !update())
            return;
        // A restore or a profile triggers apply(). apply() itself prefers restore when both are
        // set.
        if ((m_spec.profile || m_spec.restore) && !apply())
            return;
        if (m_spec.readAround) {
            begin(Stage::Check);
            // A successful update restarts the unit, so reenter() may have to enter the bootloader
            // again before the check read.
            if (!reenter() || !readImage())
                return;
            m_run.imageAfter = m_session.config().image;
        }
        m_run.outcome = Outcome::Ok;
    }

    bool update()
    {
        begin(Stage::Update);
        // `this` is captured, and the report lives only within this call, so each engine step
        // closes and opens a StepTime entry.
        RunReport report(m_run, m_hooks, m_interrupt, [this] { noteStep(); });
        CUpdateEngine engine(m_session, report);
        engine.setReadBack(m_spec.verify);
        // After an earlier attempt changed the unit, the engine gets no cancel flag. A retry then
        // runs to the end instead of stopping partway.
        engine.setCancel(m_run.changedBefore ? nullptr : m_interrupt);
        if (engine.run(*m_spec.image))
            return true;
        // A cancelled engine means the interrupt stopped it before it changed the unit, so the
        // unit counts as released, not failed.
        if (engine.cancelled())
            return releasedUntouched(trimEnd(engine.failure()));
        // A refused identity is not curable. Any other engine failure is an Exchange failure and
        // may be retried.
        return fail(engine.failureWithCause(),
                    engine.identityRefused() ? FailureKind::Identity : FailureKind::Exchange);
    }

    bool apply()
    {
        begin(Stage::Apply);
        // After an update the unit restarted, so the bootloader must be entered again.
        if (!reenter())
            return false;
        // Read now unless read just before: an update restarts the unit.
        if ((!m_spec.readAround || m_spec.image) && !readImage())
            return false;
        const ConfigImage &stored = m_session.config().image;
        const Plan plan = m_spec.restore ? planImage(stored, *m_spec.restore, ImposedRule::WhenChanged)
                                         : planWrites(stored, *m_spec.profile, ImposedRule::WhenChanged);
        // An Imposed result is kept apart from any other non-Ok result, which counts as Refused.
        // Neither is curable.
        if (plan.result != Plan::Result::Ok)
            return fail(plan.error, plan.result == Plan::Result::Imposed ? FailureKind::Imposed : FailureKind::Refused);
        m_run.planned = plan.writes;
        // A dry run stops with the plan in m_run.planned and the unit unwritten. It still passes
        // through release().
        if (m_spec.dryRun)
            return true;
        // The bar counts writes. With 4 planned writes, the callback moves position to 3 after the
        // third, which shows 75%.
        m_run.end = int(plan.writes.size());
        // An updated unit gets its profile whatever comes; otherwise an
        // interrupt may still leave it untouched, but never half-written.
        if (!m_spec.image && !plan.writes.empty() && stopRequested() && !m_run.changedBefore)
            return releasedUntouched("Interrupted before the first setting was written: the unit is unchanged");
        std::string why;
        // The callback runs once per written setting. settingsWritten also decides whether a
        // failed attempt changed the unit.
        const int rc = writePlanBytes(m_session, plan, m_spec.historySource, why, [&](const Write &) {
            ++m_run.settingsWritten;
            m_run.position = int(m_run.settingsWritten);
        });
        return rc == kExitOk || fail(why);
    }

    // Every way out leaves the unit running its firmware; a unit that could
    // not be let go is a failure, whatever came before.
    void release()
    {
        const bool wasHeld = m_session.isConnected();
        // The Restart stage is opened only for a held unit that has not failed, so a failure keeps
        // the step text where it stopped.
        if (wasHeld && m_run.outcome != Outcome::Failed)
            begin(Stage::Restart);
        if (m_session.close())
            return;
        // A failed close after success makes the job fail at "restart". After an earlier failure,
        // a hint line is added unless the converter itself is gone.
        if (m_run.outcome != Outcome::Failed)
            fail("Can't leave the bootloader: " + m_session.lastError());
        else if (!m_session.loader().converterGone())
            m_run.message += "\nThe unit could not be let go from its bootloader: unplug it and plug it in again";
    }

    const JobSpec &m_spec;
    const UnitSet &m_units;
    const std::atomic<bool> *m_interrupt;
    UnitRun &m_run;
    const JobHooks &m_hooks;
    CUnitSession m_session;
    double m_stepBegan = 0;
};

} // namespace

// The start times are set once, so the final `seconds` spans every attempt. Exceptions are caught
// per attempt, which keeps this function from throwing.
void runUnitJob(const JobSpec &spec, const UnitSet &units, const std::atomic<bool> *interrupt, UnitRun &run,
                const JobHooks &hooks)
{
    run.start = std::chrono::steady_clock::now();
    run.started = std::chrono::system_clock::now();
    run.attempts = 1;
    for (;;) {
        {
            // The braces end the Job, and with it the session, before the retry decision, so the
            // unit is released before attemptFailed runs.
            Job job(spec, units, interrupt, run, hooks); // its session ends with the attempt
            try {
                job.run();
            } catch (const std::exception &e) {
                job.failInternally(e.what());
            } catch (...) {
                job.failInternally("unknown exception");
            }
        }
        // Ok, Released and Skipped all end the loop. Only Failed may lead to another attempt.
        if (run.outcome != Outcome::Failed)
            break;
        // This line is recorded before the retry test, so the final failure also appears in
        // attemptMessages.
        run.attemptMessages.push_back(run.failedStep + ": " + oneLine(run.message));
        // Never again after an interrupt: the unit goes back as it is.
        if (!curable(run.failureKind) || run.attempts > spec.retries || (interrupt && interrupt->load()))
            break;
        // The hook sees the failure fields before they are cleared below.
        if (hooks.attemptFailed)
            hooks.attemptFailed(run);
        // From the start, as a unit just plugged in.
        run.changedBefore = run.changedBefore || run.erasing || run.settingsWritten > 0;
        ++run.attempts;
        run.outcome = Outcome::Running;
        run.failedStep.clear();
        run.message.clear();
        run.failureKind = FailureKind::None;
        run.steps.clear();
        // imageBefore and planned are kept across attempts. imageAfter is cleared, because it
        // means a successful check.
        run.imageAfter.reset();
        run.settingsWritten = 0;
        run.erasing = false;
        run.stage = Stage::Waiting;
    }
    run.seconds = secondsSince(run.start.load());
    run.ended = std::chrono::system_clock::now();
    // `finished` is written last, after the outcome, seconds and end time, so views that see it
    // also see a complete outcome.
    run.finished = true;
}

} // namespace kx40::cli
