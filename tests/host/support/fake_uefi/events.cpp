// Events and timers over a fake clock, Stall, and ConIn's key input.

#include "support/fake_uefi/events.h"

#include <algorithm>

namespace fake_uefi {
namespace {

Events& events_of(Machine& m)
{
    return m.state<Events>();
}

// The notify function is only checked and logged, not stored, so creating an event here never
// leads to a callback.
EFI_STATUS EFIAPI create_event(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID* context,
                               EFI_EVENT* event)
{
    (void)context;
    ServiceCall call("CreateEvent", strprintf("type=%#x tpl=%u notify=%s", type, tpl,
                                              notify != nullptr ? "yes" : "no"));
    if (call.injected())
        return call.status();
    if (event == nullptr)
        return call.finish(EFI_INVALID_PARAMETER);
    // A notification type needs its function.
    if ((type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0 && notify == nullptr)
        return call.finish(EFI_INVALID_PARAMETER);
    Events& ev = events_of(call.machine());
    // The event's address serves as its handle, so each one is allocated separately and does not
    // move when the vector grows.
    ev.events.push_back(std::make_unique<Events::Event>());
    ev.events.back()->type = type;
    *event = ev.events.back().get();
    return call.finish(EFI_SUCCESS);
}

EFI_STATUS EFIAPI set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger)
{
    ServiceCall call("SetTimer", strprintf("type=%u trigger=%llu", type,
                                           static_cast<unsigned long long>(trigger)));
    if (call.injected())
        return call.status();
    Events& ev = events_of(call.machine());
    Events::Event* e = ev.find(event);
    // Only open events created with EVT_TIMER can be armed. That also shuts out the firmware's key
    // event, which lacks the flag.
    if (e == nullptr || (e->type & EVT_TIMER) == 0 || type > TimerRelative)
        return call.finish(EFI_INVALID_PARAMETER);
    e->timer_armed = type != TimerCancel;
    e->periodic = type == TimerPeriodic;
    e->period = trigger;
    // The due time is absolute on the fake clock, so a trigger of 0 is due at once.
    e->due = ev.now + trigger;
    return call.finish(EFI_SUCCESS);
}

// Whether the event is signalled at the clock's time; `consume` resets a timer's signal.
bool signalled(Events& ev, Events::Event* e, bool consume)
{
    // A wait does not use up the key signal; it lasts until ReadKeyStroke has taken the keys that
    // have arrived.
    if (e == ev.wait_for_key)
        return ev.key_waiting();
    if (!e->timer_armed || ev.now < e->due)
        return false;
    if (consume) {
        // Moves the due time to the first period boundary after now, so missed ticks merge into
        // one signal: due 100, period 50 and now 230 give 100 + 50 * (130 / 50 + 1) = 250. A zero
        // period would divide by zero, so such a timer fires once and is disarmed.
        if (e->periodic && e->period != 0)
            e->due += e->period * ((ev.now - e->due) / e->period + 1);
        else
            e->timer_armed = false;
    }
    return true;
}

EFI_STATUS EFIAPI wait_for_event(UINTN count, EFI_EVENT* list, UINTN* index)
{
    ServiceCall call("WaitForEvent", strprintf("count=%u", count));
    if (call.injected())
        return call.status();
    Events& ev = events_of(call.machine());
    if (count == 0 || list == nullptr || index == nullptr)
        return call.finish(EFI_INVALID_PARAMETER);
    // All handles are checked before any signal is consumed, so a bad entry late in the list does
    // not cost an earlier timer its tick.
    std::vector<Events::Event*> waited;
    for (UINTN i = 0; i < count; ++i) {
        Events::Event* e = ev.find(list[i]);
        if (e == nullptr || (e->type & EVT_NOTIFY_SIGNAL) != 0) {
            *index = i;
            return call.finish(EFI_INVALID_PARAMETER);
        }
        waited.push_back(e);
    }
    // The list is scanned in order, so the lowest index wins when several are signalled. If none
    // is, the clock jumps and the second scan must succeed: at time 0, with a timer due at 500 and
    // a key arriving at 300, it jumps to 300 and returns the key's index.
    for (;;) {
        for (UINTN i = 0; i < count; ++i)
            if (signalled(ev, waited[i], true)) {
                *index = i;
                return call.finish(EFI_SUCCESS);
            }
        // Move the clock to the next moment anything waited for can happen.
        uint64_t next = UINT64_MAX;
        for (Events::Event* e : waited) {
            if (e == ev.wait_for_key && !ev.keys.empty())
                next = std::min(next, ev.keys.front().at);
            else if (e != ev.wait_for_key && e->timer_armed)
                next = std::min(next, e->due);
        }
        // No timer is armed and no key is queued, so the clock has nowhere to go. The error ends
        // what would otherwise be an endless loop, and the finding tells the test why.
        if (next == UINT64_MAX) {
            ev.problems.push_back("WaitForEvent on events that can never be signalled");
            return call.finish(EFI_DEVICE_ERROR);
        }
        ev.now = std::max(ev.now, next);
    }
}

EFI_STATUS EFIAPI close_event(EFI_EVENT event)
{
    ServiceCall call("CloseEvent");
    if (call.injected())
        return call.status();
    Events& ev = events_of(call.machine());
    Events::Event* e = ev.find(event);
    if (e == nullptr || e->firmware) {
        ev.problems.push_back("CloseEvent of an event that is not the loader's open event");
        return call.finish(EFI_INVALID_PARAMETER);
    }
    // The record is kept and only marked, so find() rejects the old handle and no later event can
    // get the same address.
    e->closed = true;
    return call.finish(EFI_SUCCESS);
}

EFI_STATUS EFIAPI stall(UINTN microseconds)
{
    ServiceCall call("Stall", strprintf("us=%u", microseconds));
    if (call.injected())
        return call.status();
    // One microsecond is 10 clock units, so a stall of 250 adds 2500. Widening before the
    // multiplication keeps a large count from overflowing.
    events_of(call.machine()).now += static_cast<uint64_t>(microseconds) * 10;
    return call.finish(EFI_SUCCESS);
}

EFI_STATUS EFIAPI read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* self, EFI_INPUT_KEY* key)
{
    ServiceCall call("ConIn.ReadKeyStroke");
    if (call.injected())
        return call.status();
    Events& ev = events_of(call.machine());
    if (self != &call.machine().con_in() || key == nullptr)
        return call.finish(EFI_INVALID_PARAMETER);
    // Only the front key is looked at, so a key queued behind a later arrival waits for that one.
    if (!ev.key_waiting())
        return call.finish(EFI_NOT_READY);
    *key = ev.keys.front().key;
    ev.keys.pop_front();
    return call.finish(EFI_SUCCESS);
}

}  // namespace

Events::Event* Events::find(EFI_EVENT event)
{
    for (auto& e : events)
        if (e.get() == event && !e->closed)
            return e.get();
    return nullptr;
}

size_t Events::open_events() const
{
    size_t n = 0;
    for (const auto& e : events)
        n += !e->firmware && !e->closed;
    return n;
}

void Events::report(std::vector<std::string>& findings) const
{
    if (size_t n = open_events())
        findings.push_back(strprintf("%zu event(s) created by the loader never closed", n));
    for (const std::string& p : problems)
        findings.push_back(p);
}

}  // namespace fake_uefi

FAKE_UEFI_EXTENSION(events)
{
    // Marking the key event as firmware keeps it out of the count of unclosed events and makes
    // CloseEvent refuse it. Its type is EVT_NOTIFY_WAIT because WaitForEvent rejects
    // EVT_NOTIFY_SIGNAL events.
    fake_uefi::Events& ev = machine.state<fake_uefi::Events>();
    ev.events.push_back(std::make_unique<fake_uefi::Events::Event>());
    ev.wait_for_key = ev.events.back().get();
    ev.wait_for_key->type = EVT_NOTIFY_WAIT;
    ev.wait_for_key->firmware = true;
    machine.con_in().WaitForKey = ev.wait_for_key;
    machine.con_in().ReadKeyStroke = &fake_uefi::read_key_stroke;
    EFI_BOOT_SERVICES& bs = machine.boot_services();
    bs.CreateEvent = &fake_uefi::create_event;
    bs.SetTimer = &fake_uefi::set_timer;
    bs.WaitForEvent = &fake_uefi::wait_for_event;
    bs.CloseEvent = &fake_uefi::close_event;
    bs.Stall = &fake_uefi::stall;
}
