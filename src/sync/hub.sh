# shellcheck shell=sh
# Each lock command runs in a subshell of its own, by design: the variables
# it sets are its own.
# shellcheck disable=SC2030,SC2031
#
# Every command the sync runs on a hub, as named functions of a POSIX shell.
# The program sends this whole text ahead of each command (sync/
# hub_script.hpp), then calls one function by name, every argument a quoted
# word: `sh -c` in a local hub's root, the remote shell in a remote one's.
# The program keeps the decisions: these functions act on the hub and answer
# in words it reads (TAKEN, OK, LOST, BROKEN, ...) or fail, saying why on
# standard error. Only definitions live here: running this text does nothing.
#
# Names: every function and variable begins with "hub_", so that nothing of
# a caller's shell is taken for one of them (the hub's user's start-up
# files may define anything).

# A point between two steps of a command on the hub, named "<command>
# <step>". Nothing happens there unless TAVELARK_HUB_STEP_HOOK names a
# program, which is then run with the two words (the tests put an interrupt
# or a cut there); whatever it does, the command goes on.
hub_step() {
    if [ -n "${TAVELARK_HUB_STEP_HOOK:-}" ]; then
        hub_clock_kept=
        "$TAVELARK_HUB_STEP_HOOK" "$@" </dev/null >/dev/null 2>&1 || :
    fi
}

# Names the link a refused step of hub_enter led through, then ends the
# shell (a subshell only, when run in one): the first of the folders entered
# so far, from the root, that is a link by then (a folder entered and then
# swapped for a link fails a later step's check), else this step's.
hub_refuse() {
    hub_l=$hub_sofar
    hub_p=
    hub_r=$hub_sofar
    while [ -n "$hub_r" ]; do
        case $hub_r in
            */*) hub_c=${hub_r%%/*} hub_r=${hub_r#*/} ;;
            *) hub_c=$hub_r hub_r= ;;
        esac
        hub_p=${hub_p:+$hub_p/}$hub_c
        if [ -L "$hub_root/$hub_p" ]; then
            hub_l=$hub_p
            break
        fi
    done
    printf '%s%s\n' 'tavelark-sync-hub-link:' "$hub_l" >&2
    exit 1
}

# hub_enter REL MODE: enters the hub folder REL (names joined by "/") from
# the current folder, the hub root, one name at a time, never through a
# link: each step is refused (hub_refuse) unless the folder reached is, by
# its physical path, the root's joined with the names so far, so that a
# link swapped in after the test is caught too. A name that is no folder,
# nor a link, is missing: MODE "make" makes it (failing with mkdir's
# words), "test" returns 3 there, "need" ends the shell with the line
# "tavelark-sync-hub-missing:<path>" on standard error.
hub_enter() {
    # A command's output loses its final line feeds: "." after the path
    # keeps those a root's name ends with.
    hub_root=$(pwd -P && echo .) || exit 1
    hub_root=${hub_root%??}
    hub_root=${hub_root%/}
    hub_at=$hub_root
    hub_sofar=
    hub_rest=$1
    while [ -n "$hub_rest" ]; do
        case $hub_rest in
            */*) hub_part=${hub_rest%%/*} hub_rest=${hub_rest#*/} ;;
            *) hub_part=$hub_rest hub_rest= ;;
        esac
        hub_sofar=${hub_sofar:+$hub_sofar/}$hub_part
        # "./" keeps a name that begins with "-" from reading as an option,
        # and cd from looking it up in CDPATH.
        if [ ! -d "./$hub_part" ] && [ ! -L "./$hub_part" ]; then
            case $2 in
                make) mkdir "./$hub_part" || exit 1 ;;
                test) return 3 ;;
                *)
                    printf '%s%s\n' 'tavelark-sync-hub-missing:' "$hub_sofar" >&2
                    exit 1
                    ;;
            esac
        fi
        # The link test first catches a link in place; the physical path
        # after the step catches one swapped in between the test and cd.
        [ ! -L "./$hub_part" ] || hub_refuse
        cd -P "./$hub_part" || exit 1
        hub_at=$hub_at/$hub_part
        [ "$(pwd -P)" = "$hub_at" ] || hub_refuse
    done
}

# hub_reading FILE: sets hub_text to the first 4096 bytes of FILE as "x"
# and each byte in two lower-case hexadecimal digits, so that a line comes
# back byte for byte (a zero byte, bytes that are not UTF-8, trailing line
# feeds) and compares as one plain word. Only a regular file is read: a FIFO
# or a device in its place would hold the shell for ever. Anything else, or
# a file that cannot be opened: empty. One program, od, and no subshell of
# the shell's own: the lock commands read the owner line at each step.
hub_reading() {
    hub_text=
    if [ -f "$1" ] && [ ! -L "$1" ]; then
        {
            # The words of od's output, as split from the substitution.
            # shellcheck disable=SC2046
            hub_join $(od -An -v -tx1 -N 4096 <&4)
            hub_text=x$hub_joined
        } 4<"$1"
    fi 2>/dev/null
    return 0
}

# hub_join WORD...: sets hub_joined to the words run together.
hub_join() {
    hub_joined=
    for hub_w in "$@"; do
        hub_joined=$hub_joined$hub_w
    done
}

# hub_holds FILE READING...: whether FILE reads as one of the readings.
hub_holds() {
    hub_f=$1
    shift
    hub_reading "$hub_f"
    for hub_w in "$@"; do
        [ "$hub_text" != "$hub_w" ] || return 0
    done
    return 1
}

# hub_write_owner LINE, inside lock/: writes LINE as the owner file.
# `.owner` is made afresh, only where none is (noclobber: a link left in its
# place is removed, not written through), then renamed over `owner`, which
# replaces a link there rather than writing through it. Each write is made
# only while the folder is still `lock` (hub_in_place), and only before the
# command's deadline (hub_late): returns 4 when the folder was replaced, 5
# when the deadline passed, `.owner` removed.
hub_write_owner() {
    if [ -e .owner ] || [ -L .owner ]; then rm -f .owner; fi
    hub_in_place || return 4
    ! hub_late || return 5
    (set -C && printf '%s\n' "$1" >.owner) || return 1
    hub_step "$hub_cmd" owner-staged
    hub_s=0
    if ! hub_in_place; then
        hub_s=4
    elif hub_late; then
        hub_s=5
    fi
    if [ "$hub_s" != 0 ]; then
        rm -f .owner
        return "$hub_s"
    fi
    mv -f .owner owner || return 1
    hub_step "$hub_cmd" owner-written
}

# hub_hold MARK, inside lock/: makes `.breaking`, which lets one command at
# a time act on the owner line, then the folder MARK inside it, which names
# the run that holds it: a command of this run cut short in between is
# known by it to the run's release. Fails, mkdir's words in hub_e, when
# `.breaking` is there.
hub_hold() {
    hub_e=$(mkdir .breaking 2>&1) || return 1
    hub_step "$hub_cmd" breaking-made
    mkdir ".breaking/$1" 2>/dev/null
    hub_step "$hub_cmd" breaking-marked
}

# hub_drop MARK: removes the `.breaking` that hub_hold made, in one rename
# that frees it with its mark inside: what is left of it aside, if the
# command is cut there, bears the run's name for its release.
hub_drop() {
    # A command that stalled meanwhile may find its `.breaking` gone (its
    # run's release took it) and another command's in its place: that one
    # is not its to free.
    hub_held_by "$1" || return 0
    mv .breaking "../lock.dropped-$1" || return 1
    hub_step "$hub_cmd" breaking-moved
    rm -rf "../lock.dropped-$1"
}

# hub_held_by MARK: whether `.breaking` is the one the run MARK made.
hub_held_by() {
    [ -d .breaking ] && [ ! -L .breaking ] && [ -d ".breaking/$1" ] && [ ! -L ".breaking/$1" ]
}

# hub_marked_by START: whether `.breaking` holds one entry alone, a folder
# named START followed by hexadecimal digits only: the mark of the run
# whose device and process id START names ("<device>-<pid>-"), the time
# that follows it being the run's own. No other run's mark reads so: a
# device named like START with more after it leaves a "-" in the rest.
hub_marked_by() {
    hub_one_mark || return 1
    case ${hub_m#"$1"} in
        "$hub_m" | "" | *[!0-9a-f]*) return 1 ;;
    esac
}

# hub_in_place, inside lock/: whether the folder the shell stands in is
# still the hub's `lock`: `../lock` is no link, and is the same file (its
# device and serial number) as the folder. A break moves a lock aside, then
# removes it: a command that waited meanwhile must act neither on what is
# left of it nor, through `../lock`, on a lock taken afresh. The shell's
# own tests: the check comes before every write.
hub_in_place() {
    # -ef is in the test of every shell this runs in (bash, dash, zsh, ksh,
    # busybox).
    # shellcheck disable=SC3013
    [ ! -L ../lock ] && [ . -ef ../lock ]
}

# hub_wait_turn, inside lock/, after hub_hold failed: waits one second for
# the `.breaking` in the way to go (another command's: a break under way,
# or an older build's release looking at the lock), hub_turn_max seconds in
# all at most (five unless hub_limits said otherwise), counted in
# hub_waited: a break ends well within that, and the command stays within
# its deadline. Once more at once when mkdir failed without a `.breaking`
# there (one may have gone in between). Fails, why in hub_why, when it has
# waited so long, or when mkdir failed twice without a `.breaking` there:
# the hub cannot be written; hub_why is LATE when the deadline came first,
# and the command then gives up (hub_give_up) having made nothing more.
hub_wait_turn() {
    if hub_late; then
        hub_why=LATE
        return 1
    fi
    if [ -d .breaking ] || [ -L .breaking ]; then
        if [ "$hub_waited" -lt "${hub_turn_max:-5}" ]; then
            hub_waited=$((hub_waited + 1))
            hub_step "$hub_cmd" waiting
            sleep 1
            return 0
        fi
        hub_why='lock/.breaking is in the way: a break of the lock is under way or was cut short'
        return 1
    fi
    hub_tried=$((hub_tried + 1))
    if [ "$hub_tried" -lt 2 ]; then return 0; fi
    hub_why=$hub_e
    return 1
}

# Every lock command runs to its end once started: the signals that
# interrupt the program reach its children, and a command cut in half would
# leave a state only a person could read. Over SSH the remote shell outlives
# a connection cut meanwhile: its answer then cannot be written
# (hub_answer), which the command checks.
hub_whole() {
    trap '' INT TERM HUP PIPE
}

# hub_limits DEADLINE OWN EMPTY TURN: the bounds of the lock command called
# after it (core/lock_bounds.hpp). The command acts only until DEADLINE
# seconds from now by the hub's own clock (hub_late): the run that sent it
# waits longer than that for its answer, and gives up on it only after it.
# A release waits OWN seconds at most for a `.breaking` of its own run and
# EMPTY for an empty `lock/` to be filled; any command waits TURN for
# another command's `.breaking` (hub_wait_turn).
hub_limits() {
    hub_now
    case $hub_clock in
        "" | *[!0-9]*)
            echo 'the hub cannot tell the time (date +%s)' >&2
            exit 1
            ;;
    esac
    hub_until=$((hub_clock + $1)) hub_own_max=$2 hub_empty_max=$3 hub_turn_max=$4
    hub_clock_kept=1
}

# hub_now: sets hub_clock to the hub's clock in whole seconds since the
# epoch; empty when it cannot be read. `date +%s` is not in every date:
# POSIX awk's srand() returns the seed it last had, which srand() with no
# argument sets to the time of day. Read in this shell, not in a
# subshell of its own: the deadline is checked before every step, and each
# process started costs more than the check itself on a slow hub.
hub_now() {
    hub_clock=$(date +%s 2>/dev/null) || hub_clock=
    case $hub_clock in
        "" | *[!0-9]*) hub_clock=$(awk 'BEGIN { srand(); print srand() }' 2>/dev/null) || hub_clock= ;;
    esac
}

# hub_late: whether the command's deadline (hub_limits) has come. A clock
# that cannot be read counts as past it. The command's first check, at its
# start, takes the reading hub_limits made just before it, when nothing but
# the shell's own assignments came in between (no step hook ran); every
# later check reads the clock afresh.
hub_late() {
    [ -n "${hub_until:-}" ] || return 1
    if [ -n "${hub_clock_kept:-}" ]; then
        hub_clock_kept=
    else
        hub_now
    fi
    case $hub_clock in "" | *[!0-9]*) return 0 ;; esac
    [ "$hub_clock" -ge "$hub_until" ]
}

# hub_answer WORD...: writes the command's answer, one line; fails when it
# cannot be delivered (the run that waited for it is gone, its connection
# cut): SIGPIPE is ignored (hub_whole), so the write fails instead.
hub_answer() {
    printf '%s\n' "$*" 2>/dev/null
}

# hub_give_up: answers LATE, the command having made nothing past its
# deadline, or taken back what it made.
hub_give_up() {
    hub_step "$hub_cmd" late
    hub_answer LATE
}

# hub_sweep STALE_MIN: removes what commands cut short long ago moved aside
# (`lock.broken-`, `lock.released-`, `lock.dropped-`, `lock.cleared-`),
# those older than STALE_MIN minutes by the hub's clock: a fresh one may be
# a command's at work.
hub_sweep() {
    for hub_x in lock.broken-* lock.released-* lock.dropped-* lock.cleared-*; do
        if [ -d "$hub_x" ] && [ ! -L "$hub_x" ] &&
            [ -n "$(find "./$hub_x" -prune -mmin "+$1" 2>/dev/null)" ]; then
            rm -rf -- "./$hub_x"
        elif [ -L "$hub_x" ] || [ -f "$hub_x" ]; then
            rm -f -- "./$hub_x"
        fi
    done
}

# hub_mark_of: the name of the one folder inside `.breaking`, as "x" and its
# bytes in hexadecimal (hub_reading's form); nothing when `.breaking` holds
# anything else.
hub_mark_of() {
    if hub_one_mark; then
        printf 'x%s' "$(hub_hex "$hub_m")"
    fi
}

# hub_one_mark: whether `.breaking` holds one entry alone, a folder (not a
# link), its name then in hub_m.
hub_one_mark() {
    hub_n=0
    for hub_x in .breaking/* .breaking/.[!.]* .breaking/..?*; do
        if [ -e "$hub_x" ] || [ -L "$hub_x" ]; then
            hub_n=$((hub_n + 1))
            hub_m=${hub_x#.breaking/}
        fi
    done
    [ "$hub_n" = 1 ] && [ -d ".breaking/$hub_m" ] && [ ! -L ".breaking/$hub_m" ]
}

# hub_found ORPHAN_MIN, inside a `lock/` another command made: answers what
# it holds, as a take that met another's lock: first, when a `.breaking` is
# in it, "BREAKING <mark> <made>" (its one mark as hub_mark_of gives it, and
# the second it was made by the hub's clock; each "-" when unknown), then
# the owner line's reading, ORPHANED for one without an owner line
# unchanged for more than ORPHAN_MIN minutes, or NO-OWNER.
hub_found() {
    if [ -d .breaking ] && [ ! -L .breaking ]; then
        hub_m=$(hub_mark_of)
        hub_t=$(date -r .breaking +%s 2>/dev/null) || hub_t=
        case $hub_t in *[!0-9]*) hub_t= ;; esac
        printf 'BREAKING %s %s\n' "${hub_m:--}" "${hub_t:--}"
    fi
    if [ -f owner ] && [ ! -L owner ]; then
        hub_reading owner
        printf '%s\n' "$hub_text"
    elif [ -n "$(find . -prune -mmin "+$1" 2>/dev/null)" ]; then
        echo ORPHANED
    else
        echo NO-OWNER
    fi
}

# hub_take OWNER ORPHAN_MIN STALE_MIN: takes the lock for the line OWNER,
# or tells why not. Answers TAKEN; what another's lock holds (hub_found);
# LATE when its deadline came first (hub_limits), having made nothing or
# taken back what it made. A mkdir that fails with no `lock` there (a
# read-only hub) tries once more, so that a lock released in between is
# taken, and fails with its own words; a `lock` that is no folder fails
# naming it, and one that is a link is refused as one. The take acts only
# in the folder it made: one that is not empty when entered, or is no
# longer `lock` before a write, was replaced, and the take answers what
# `lock` holds now. A take whose TAKEN cannot be delivered takes back its
# line and its folder (hub_untake). First, what commands cut short moved
# aside more than STALE_MIN minutes ago is removed (hub_sweep).
hub_take() (
    hub_whole
    hub_cmd=take
    hub_step take start
    if hub_late; then
        hub_give_up
        exit 0
    fi
    hub_sweep "$3"
    [ -d devices ] || mkdir -p devices || exit 1
    if mkdir lock 2>/dev/null || { [ ! -e lock ] && [ ! -L lock ] && hub_e=$(mkdir lock 2>&1); }; then
        hub_s=0
        (
            # Entered before anything can hold the take up: from here on it
            # acts on the folder it made, and checks that it is still `lock`.
            hub_enter lock test || exit 4
            hub_step take lock-made
            # The folder this take made holds nothing yet.
            hub_empty . || exit 4
            hub_write_owner "$1" || {
                hub_s=$?
                [ "$hub_s" = 4 ] || hub_untake "$1"
                exit "$hub_s"
            }
            hub_answer TAKEN || hub_untake "$1"
        ) || hub_s=$?
        case $hub_s in
            0) exit 0 ;;
            4) ;;
            5)
                hub_give_up
                exit 0
                ;;
            *) exit 1 ;;
        esac
    elif [ ! -d lock ] && [ ! -L lock ]; then
        if [ -e lock ]; then
            echo 'lock is not a folder' >&2
        else
            printf '%s\n' "$hub_e" >&2
        fi
        exit 1
    fi
    (
        hub_enter lock test || {
            echo NO-OWNER
            exit 0
        }
        hub_found "$2"
    )
)

# hub_untake LINE, inside the `lock/` a take made and wrote LINE in: takes
# both back while the folder is still `lock`; `rmdir` removes it only while
# it is empty, so another's lock in its place stays whatever happens.
hub_untake() {
    if hub_in_place && hub_holds owner "x$(hub_hex "$1")0a"; then
        rm -f owner
    fi
    rm -f .owner
    if hub_in_place && hub_empty .; then rmdir ../lock 2>/dev/null; fi
    hub_step take undone
}

# hub_break READING MARK STALE_MIN GONE CLEAR: breaks the lock when its
# owner line still reads as READING (empty: there is none). Answers BROKEN,
# CHANGED (the lock changed or went meanwhile), LATE (its deadline came
# first: nothing done) or `BUSY <seconds>` (another command's `.breaking`
# stayed in the way all through hub_wait_turn; the time it was made by the
# hub's clock, "-" when the clock cannot say), after CLEARED when a
# `.breaking` older than STALE_MIN minutes, left by a command that never
# finished, was moved aside first; CLEARED-HOLDER when the `.breaking`
# moved aside was the holder's own: GONE (may be empty), given only for a
# holder that is a process of this machine that no longer exists, is the
# start of its run's mark ("<device>-<pid>-"), and a `.breaking` marked so
# (hub_marked_by) while the owner line still reads as READING was left by
# that run's shell, which died mid-command; CLEARED-DEAD when it was marked
# CLEAR alone (may be empty), the mark of a run of this machine whose
# process no longer exists. A `.breaking` that cannot be made with none in
# the way fails with mkdir's words. The folders moved aside are named for
# the run MARK.
hub_break() (
    hub_whole
    hub_cmd="break"
    hub_step break start
    if hub_late; then
        hub_give_up
        exit 0
    fi
    hub_enter lock test || {
        echo CHANGED
        exit 0
    }
    if [ -d .breaking ] && [ ! -L .breaking ]; then
        hub_c=
        if [ -n "$(find .breaking -prune -mmin "+$3" 2>/dev/null)" ]; then
            hub_c=CLEARED
        elif [ -n "${4:-}" ] && hub_marked_by "$4" && hub_reading owner && [ "$hub_text" = "$1" ]; then
            hub_c=CLEARED-HOLDER
        elif [ -n "${5:-}" ] && [ "$(hub_mark_of)" = "x$(hub_hex "$5")" ]; then
            hub_c=CLEARED-DEAD
        fi
        if [ -n "$hub_c" ] && mv .breaking "../lock.cleared-$2" 2>/dev/null; then
            rm -rf "../lock.cleared-$2"
            echo "$hub_c"
        fi
    fi
    # "-" asks only for that clearing, in a lock that is another's: nothing
    # is made in it.
    if [ "$1" = - ]; then
        echo CHANGED
        exit 0
    fi
    hub_waited=0 hub_tried=0
    until ! hub_late && hub_hold "$2"; do
        if ! hub_in_place || ! hub_reading owner || [ "$hub_text" != "$1" ]; then
            echo CHANGED
            exit 0
        fi
        if ! hub_wait_turn; then
            if [ "$hub_why" = LATE ]; then
                hub_give_up
                exit 0
            fi
            if [ -d .breaking ] || [ -L .breaking ]; then
                hub_t=$(date -r .breaking +%s 2>/dev/null) || hub_t=
                case $hub_t in *[!0-9]*) hub_t= ;; esac
                hub_answer BUSY "${hub_t:--}"
                exit 0
            fi
            printf '%s\n' "$hub_why" >&2
            exit 1
        fi
    done
    if hub_late; then
        hub_drop "$2"
        hub_step break undone
        hub_give_up
    elif hub_in_place && hub_reading owner && [ "$hub_text" = "$1" ] && mv ../lock "../lock.broken-$2"; then
        hub_step break lock-moved
        rm -rf "../lock.broken-$2"
        echo BROKEN
    else
        hub_drop "$2"
        echo CHANGED
    fi
)

# hub_hex TEXT: the bytes of TEXT in lower-case hexadecimal digits.
hub_hex() {
    printf '%s' "$1" | od -An -v -tx1 | tr -dc 0-9a-f
}

# hub_renew FRESH MARK READING...: writes the owner line FRESH when the
# owner file still reads as one of the readings. Answers OK; LOST when the
# lock is another's: its owner line changed, or the lock went; BLOCKED and
# why, on one line, when the lock is still the run's but a `.breaking`
# cannot be made in it: another command's, waited for (hub_wait_turn),
# stays in the way, or the hub cannot be written. That is no taking over,
# and the owner line is left as it was. LATE when its deadline came before
# it wrote the line (hub_limits): its `.breaking` and `.owner` are taken
# back.
hub_renew() (
    hub_whole
    hub_cmd=renew
    hub_fresh=$1 hub_mark=$2
    shift 2
    hub_step renew start
    if hub_late; then
        hub_give_up
        exit 0
    fi
    hub_enter lock test || {
        echo LOST
        exit 0
    }
    hub_waited=0 hub_tried=0
    until ! hub_late && hub_hold "$hub_mark"; do
        if ! hub_in_place || ! hub_holds owner "$@"; then
            echo LOST
            exit 0
        fi
        if ! hub_wait_turn; then
            if [ "$hub_why" = LATE ]; then
                hub_give_up
                exit 0
            fi
            printf 'BLOCKED %s\n' "$hub_why"
            exit 0
        fi
    done
    if hub_in_place && hub_holds owner "$@"; then
        hub_write_owner "$hub_fresh"
        hub_s=$?
        hub_drop "$hub_mark"
        case $hub_s in
            0) echo OK ;;
            4) echo LOST ;;
            5)
                hub_step renew undone
                hub_give_up
                ;;
            *) exit 1 ;;
        esac
    else
        hub_drop "$hub_mark"
        echo LOST
    fi
)

# hub_release MARK TAKING READING...: releases the lock when its owner file
# reads as one of the readings (every line the run MARK may have written),
# or, with no owner file, its `.owner` does (a take or renewal of the run
# cut between writing the line and renaming it). Whose lock it is, is read
# before anything is made in it: another's is left as it is. Only a
# `.breaking` of the run's own is taken from any lock: a command of the run
# still at work (over SSH, a remote shell whose connection was cut) is
# waited for, a few seconds at most, and one cut short is removed.
# Another command's `.breaking` in the run's lock is waited for
# (hub_wait_turn). TAKING is "taking" while a take of the run may have been
# at work. Answers nothing when the lock is freed or is not the run's,
# BLOCKED and why, on one line, when it is still the run's and stays, and
# LATE when its deadline came before it moved the lock (hub_limits): its
# `.breaking` is then taken back.
hub_release() (
    hub_whole
    hub_cmd=release
    hub_mark=$1 hub_taking=$2
    shift 2
    hub_step release start
    if hub_late; then
        hub_give_up
        exit 0
    fi
    # What a release or break of this run cut short left aside.
    for hub_x in "lock.released-$hub_mark" "lock.broken-$hub_mark" "lock.cleared-$hub_mark" \
        "lock.dropped-$hub_mark"; do
        if [ -e "$hub_x" ] || [ -L "$hub_x" ]; then rm -rf "./$hub_x"; fi
    done
    # A take of this run cut between making `lock/` and writing its line
    # left it empty; a take of another's fills it at once. One that stays
    # empty is removed (rmdir: only while it is).
    if [ "$hub_taking" = taking ] && [ -d lock ] && [ ! -L lock ]; then
        hub_waited=0
        while hub_empty lock && [ "$hub_waited" -lt "${hub_empty_max:-2}" ]; do
            hub_waited=$((hub_waited + 1))
            sleep 1
        done
        if hub_empty lock; then rmdir lock 2>/dev/null; fi
    fi
    hub_enter lock test || exit 0
    hub_own=0 hub_waited=0 hub_tried=0
    while :; do
        if hub_held_by "$hub_mark"; then
            if [ "$hub_own" -lt "${hub_own_max:-3}" ] && ! hub_late; then
                hub_own=$((hub_own + 1))
                sleep 1
                continue
            fi
            if hub_drop "$hub_mark" 2>/dev/null; then continue; fi
        fi
        if ! hub_in_place || ! hub_ours "$@"; then exit 0; fi
        if ! hub_late && hub_hold "$hub_mark"; then break; fi
        if ! hub_wait_turn; then
            if [ "$hub_why" = LATE ]; then
                hub_give_up
                exit 0
            fi
            printf 'BLOCKED %s\n' "$hub_why"
            exit 0
        fi
    done
    if hub_late; then
        hub_drop "$hub_mark"
        hub_step release undone
        hub_give_up
    elif hub_in_place && hub_ours "$@"; then
        if hub_e=$(mv ../lock "../lock.released-$hub_mark" 2>&1); then
            hub_step release lock-moved
            rm -rf "../lock.released-$hub_mark"
        else
            hub_drop "$hub_mark"
            printf 'BLOCKED %s\n' "$hub_e"
        fi
    else
        hub_drop "$hub_mark"
    fi
)

# hub_empty FOLDER: whether FOLDER holds no entry at all.
hub_empty() {
    for hub_x in "$1"/* "$1"/.[!.]* "$1"/..?*; do
        if [ -e "$hub_x" ] || [ -L "$hub_x" ]; then return 1; fi
    done
}

# hub_ours READING..., inside lock/: whether the owner file reads as one of
# the readings, or, with no owner file, `.owner` does (a take cut between
# writing the line and renaming it).
hub_ours() {
    hub_holds owner "$@" || { [ ! -e owner ] && [ ! -L owner ] && hub_holds .owner "$@"; }
}

# hub_clear_entry ENTRY..., in this device's own folder: removes every
# entry but those named "w/<name>" (files about to be written: a folder in
# their place is removed) and "k/<name>" (kept whatever they are). A link
# is removed as a link, a folder without following a link in it.
hub_clear_entry() {
    for hub_e in * .[!.]* ..?*; do
        [ -e "$hub_e" ] || [ -L "$hub_e" ] || continue
        hub_kind=
        for hub_n in "$@"; do
            if [ "${hub_n#?/}" = "$hub_e" ]; then
                hub_kind=${hub_n%%/*}
                break
            fi
        done
        case $hub_kind in
            w)
                if [ -d "$hub_e" ] && [ ! -L "$hub_e" ]; then
                    rm -rf -- "./$hub_e" || exit 1
                fi
                ;;
            k) ;;
            *) rm -rf -- "./$hub_e" || exit 1 ;;
        esac
    done
}

# hub_write NAME SUFFIX SIZE UMASK [STAMP], in the folder it runs in:
# writes standard input to NAME through the temporary ".NAME.SUFFIX" (a
# suffix of 16 hexadecimal digits no one can foresee), checked to be SIZE
# bytes long (else "tavelark-sync-hub-short:<bytes received>" on standard
# error), made with the permissions the octal UMASK leaves as the hub's
# mask allows, its time set to STAMP (touch -t, UTC) when given, and
# renamed over NAME: a link there is replaced, never followed. On failure
# the temporary is removed.
# The mv that is asked its version and help must not read the file's bytes.
# shellcheck disable=SC2217
hub_write() {
    hub_t=./.$1.$2 hub_f=./$1
    # What a write that was stopped left: the lock keeps every other writer
    # away, so no temporary of this name is anyone's now.
    for hub_o in "./.$1."????????????????; do
        if [ -L "$hub_o" ] || [ -f "$hub_o" ]; then rm -f -- "$hub_o"; fi
    done
    # Under noclobber a name that does not exist is opened with
    # O_CREAT|O_EXCL, which follows no link, and one that exists is
    # refused: the write goes to a file this command made, with the file's
    # permissions as the hub's mask allows them.
    hub_u=$(umask) &&
        hub_mask=$((0$hub_u | 0$4)) &&
        umask "$((hub_mask >> 6 & 7))$((hub_mask >> 3 & 7))$((hub_mask & 7))" &&
        {
            set -C
            exec 3>"$hub_t" || exit 1
        } &&
        set +C && umask "$hub_u" || exit 1
    if cat >&3; then
        exec 3>&-
        # Some wc pad the count with blanks.
        # shellcheck disable=SC2046
        hub_join $(wc -c <"$hub_t")
        hub_got=$hub_joined
        if [ "$hub_got" != "$3" ]; then
            printf '%s%s\n' 'tavelark-sync-hub-short:' "${hub_got:-0}" >&2
            false
        elif [ -n "${5:-}" ] && ! TZ=UTC0 touch -m -t "$5" "$hub_t"; then
            # The file's own time, to the second, as rsync -t kept it.
            false
        # A plain rename of the name itself: mv would move into a folder
        # that a link in the final name's place leads to. GNU and busybox
        # mv know -T, the BSD one -h. Neither is given the file's bytes to
        # read.
        elif mv --version </dev/null >/dev/null 2>&1 ||
            mv --help </dev/null 2>&1 | grep -q -e -T; then
            mv -f -T -- "$hub_t" "$hub_f"
        else
            mv -f -h -- "$hub_t" "$hub_f"
        fi
    else
        # cat says why it failed, but not that a signal ended it.
        hub_c=$?
        exec 3>&-
        if [ "$hub_c" -gt 128 ]; then echo "cat killed by signal $((hub_c - 128))" >&2; fi
        false
    fi || {
        rm -f -- "$hub_t"
        exit 1
    }
}

# hub_list_devices, in `devices/`: each entry as "<kind> <name>" and a zero
# byte, which no name holds: "l" a link, "o" no folder, "p" a folder that
# holds a `snapshot.json` of any kind or cannot be looked into (its pull
# then says why), "u" one without. The link test comes first: every other
# test follows a link.
hub_list_devices() {
    for hub_e in *; do
        if [ -L "$hub_e" ]; then
            hub_k=l
        elif [ ! -d "$hub_e" ]; then
            [ -e "$hub_e" ] || continue
            hub_k=o
        elif [ ! -r "$hub_e" ] || [ ! -x "$hub_e" ]; then
            hub_k=p
        elif [ -L "$hub_e/snapshot.json" ] || [ -e "$hub_e/snapshot.json" ]; then
            hub_k=p
        else
            hub_k=u
        fi
        printf '%s %s\0' "$hub_k" "$hub_e"
    done
}

# hub_list_pull ITEM..., in `devices/`: for each device "d/<name>" the line
# "<name> <state>": "d" a folder this user can read and enter, "l" a link,
# "o" no folder, "x" a folder this user cannot read or enter; nothing when
# there is none. For a folder, one line for each file "f/<file>" it holds,
# "<name> <file> <state>": "l" a link, "o" no regular file, "r" not
# readable, "s <size> <KiB> <serial> <month> <day> <time or year>" its
# length in bytes, the disk its blocks take, its file serial number and its
# modification time as ls shows them (hub_list_line), which opens no file:
# a FIFO cannot hold the shell.
hub_list_pull() {
    for hub_d in "$@"; do
        case $hub_d in d/*) hub_d=${hub_d#d/} ;; *) continue ;; esac
        if [ -L "$hub_d" ]; then
            printf '%s l\n' "$hub_d"
        elif [ ! -e "$hub_d" ]; then
            continue
        elif [ ! -d "$hub_d" ]; then
            printf '%s o\n' "$hub_d"
        elif [ ! -r "$hub_d" ] || [ ! -x "$hub_d" ]; then
            printf '%s x\n' "$hub_d"
        else
            printf '%s d\n' "$hub_d"
            for hub_f in "$@"; do
                case $hub_f in f/*) hub_f=${hub_f#f/} ;; *) continue ;; esac
                hub_p=$hub_d/$hub_f
                if [ -L "$hub_p" ]; then
                    printf '%s %s l\n' "$hub_d" "$hub_f"
                elif [ ! -e "$hub_p" ]; then
                    continue
                elif [ ! -f "$hub_p" ]; then
                    printf '%s %s o\n' "$hub_d" "$hub_f"
                elif [ ! -r "$hub_p" ]; then
                    printf '%s %s r\n' "$hub_d" "$hub_f"
                else
                    # shellcheck disable=SC2046
                    hub_list_line "$hub_d" "$hub_f" $(LC_ALL=C LS_BLOCK_SIZE=1 BLOCK_SIZE=1 ls -lnsdki -- "$hub_p")
                fi
            done
        fi
    done
}

# The line of hub_list_pull for one regular file: the device, the file,
# then ls's words (told to count in bytes and KiB and to use the C locale's
# words, whatever the environment asks): the file serial number, the blocks
# in KiB, ..., the length, and the modification time in three words.
hub_list_line() {
    printf '%s %s s %s %s %s %s %s %s\n' "$1" "$2" "${9:-}" "${4:-}" "${3:-}" "${10:-}" "${11:-}" "${12:-}"
}

# hub_limit_files BLOCKS: every file the programs this shell then starts
# write is held to BLOCKS of 512 bytes, a write past it refused with EFBIG
# rather than ending the writer by SIGXFSZ. Only the soft limit is set: a
# hard limit below it stays, and holds the file tighter still.
hub_limit_files() {
    # A shell without -S keeps its limits: the transfer then runs unheld.
    # shellcheck disable=SC3045
    { ulimit -S -f "$1" 2>/dev/null || :; } && trap '' XFSZ
}

# hub_present NAME..., in `models/`: each NAME that has an entry of any
# kind there (a link too), one a line.
hub_present() {
    for hub_n in "$@"; do
        if [ -e "./$hub_n" ] || [ -L "./$hub_n" ]; then printf '%s\n' "$hub_n"; fi
    done
}
