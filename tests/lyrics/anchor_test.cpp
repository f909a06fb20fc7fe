/*
 * Follows lyrics with line stamps through anchoring: a free pass hears the lines, their distance
 * from the stamps gives a shift or, where the stamps drift, a warp, and token windows around the
 * moved stamps limit the next passes. The helpers build the inputs of these steps by hand: stamped
 * transcripts, emissions with lines sung at chosen times, and free-pass lines. Thus each step is
 * tested alone with known numbers, and align_emissions and anchor are tested as the whole chain.
 */
#include "lyrics/align.hpp"
#include "lyrics/oracle.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tavelark::lyrics {
namespace {

using test::blank_canvas;
using test::sing;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
// The first value is the window radius in seconds while no shift is known, the second the radius
// around a known shift.
constexpr AnchorSettings settings{4.0, 1.0, 0.5};

std::size_t frame_at(double seconds) {
    // Rounded, because a quotient such as 3.6 / 0.02 may land just under a whole number and
    // truncation would then place a line one frame early. Seconds must not be negative, or the
    // cast wraps to a huge frame number.
    return static_cast<std::size_t>(std::lround(seconds / frame_s));
}

// One line per word of `words`, stamped with `stamps` (as many as given).
Transcript lyrics(const std::vector<std::string>& words, const std::vector<double>& stamps) {
    // Stamps go in through set_stamp and not as text, so a test can use a negative one. Lines
    // beyond the last given stamp stay unstamped.
    std::string text;
    for (const std::string& word : words) {
        text += word + "\n";
    }
    Transcript t = Transcript::parse(text);
    for (std::size_t i = 0; i < stamps.size(); ++i) {
        t.set_stamp(i, stamps[i]);
    }
    return t;
}

// Eight words, the smallest number of lines from which fit_warp gives a warp.
const std::vector<std::string> names = {"alpha", "bravo",   "charlie", "delta",
                                        "echo",  "foxtrot", "golf",    "hotel"};

std::vector<std::string> first_names(std::size_t count) {
    // count must not exceed the eight names, or the end iterator runs past the vector.
    return {names.begin(), names.begin() + static_cast<std::ptrdiff_t>(count)};
}

// Free-pass lines as a hand-made pass gives them: every word heard with
// confidence `conf`, 0.02 s per letter, from each line's start.
std::vector<AlignedLine> heard_at(const Transcript& t, const std::vector<double>& starts,
                                  float conf = 0.9F) {
    // starts needs an entry for each line. Words follow each other with no frame for a separator,
    // so a line lasts 0.02 s times its letters: "alpha" from 2.0 s ends at 2.1 s.
    std::vector<AlignedLine> lines;
    for (std::size_t i = 0; i < t.lines().size(); ++i) {
        AlignedLine line{.start_s = starts[i], .text = t.lines()[i].text};
        double at = starts[i];
        for (const Word& w : t.lines()[i].words) {
            AlignedWord word{.text = w.text, .start_s = at, .conf = conf};
            for (std::size_t k = 0; k < w.tokens.size(); ++k) {
                word.chars.emplace_back(at, at + frame_s);
                at += frame_s;
            }
            word.end_s = at;
            line.words.push_back(word);
        }
        line.end_s = at;
        lines.push_back(line);
    }
    return lines;
}

// Free-pass lines in which nothing was heard.
std::vector<AlignedLine> unheard(const Transcript& t) {
    std::vector<AlignedLine> lines;
    for (const Line& source : t.lines()) {
        AlignedLine line{.text = source.text};
        for (const Word& w : source.words) {
            // The words have no letters' times and count as estimated, so these lines give anchor
            // no shift to start from and no confidence to compare with.
            line.words.push_back(AlignedWord{.text = w.text, .estimated = true});
        }
        lines.push_back(line);
    }
    return lines;
}

// Emissions of `seconds` in which line i is sung from `starts[i]`.
Emissions sung(const Transcript& t, const std::vector<double>& starts, double seconds,
               double p = 0.9) {
    Emissions e = blank_canvas(frame_at(seconds));
    for (std::size_t i = 0; i < starts.size(); ++i) {
        sing(e, frame_at(starts[i]), t.lines()[i], p, i == 0);
    }
    return e;
}

std::vector<double> plus(const std::vector<double>& values, double offset, double scale = 1.0) {
    std::vector<double> out;
    for (const double v : values) {
        // The same form as a warp, offset plus scale times stamp, so the truth of a test can be
        // compared with the fitted values directly.
        out.push_back(offset + scale * v);
    }
    return out;
}

TEST(Anchoring, AKnownShiftAnchorsWithinOneSecondOfStampPlusShift) {
    const std::vector<double> stamps = {2, 6, 10, 14, 18, 22, 26, 30};
    const Transcript t = lyrics(names, stamps);
    const std::vector<double> truth = plus(stamps, 3.0);
    Emissions e = sung(t, truth, 40.0);
    // A clearer copy of line 3 1.5 s early, which the free pass prefers
    // and a window of 1 s around stamp + 3 excludes.
    sing(e, frame_at(truth[3] - 1.5), t.lines()[3], 0.99);

    const auto tokens = t.tokens();
    // With no windows given, the tokens may fall anywhere in the song: this is the free pass.
    const auto free_spans = force_align_in_windows(e, tokens, blank_token, {});
    ASSERT_TRUE(free_spans);
    const auto free_lines = place(t, *free_spans);
    // Fatal, because the test shows nothing about the windows unless the free pass really falls
    // for the copy.
    ASSERT_NEAR(free_lines[3].start_s, truth[3] - 1.5, 1e-9);
    const std::optional<double> shift = shift_from(free_lines, t);
    ASSERT_TRUE(shift);
    EXPECT_NEAR(*shift, 3.0, 1e-9);

    const auto aligned = align_emissions(e, tokens, t, settings, 40.0, 40.0);
    ASSERT_TRUE(aligned);
    EXPECT_FALSE(aligned->warp.has_value());
    EXPECT_EQ(aligned->passes, first_anchored_pass);
    for (std::size_t i = 0; i < truth.size(); ++i) {
        EXPECT_NEAR(aligned->lines[i].start_s, truth[i], 1e-9) << i;
    }
}

TEST(Anchoring, StampsFivePercentSlowAreRetimedThroughAWarpOnlyWhenTheyDrift) {
    struct Case {
        const char* name;
        double span_s;
        bool warped;
    };
    // Lines are sung 1.0 s + 5% of the stamp late. Over 63 s the lag grows from 1.0 to 4.15 s, too
    // wide for one shift with a 1 s radius. Over 20 s it grows from 1.0 to 2.0 s, so a shift near
    // 1.5 s leaves each line about half a second off, inside the windows.
    const Case cases[] = {
        {"over 63 s the drift hides the shift and a warp is fitted", 63.0, true},
        {"over 20 s the stamps are merely shifted", 20.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> stamps;
        for (int i = 0; i < 8; ++i) {
            stamps.push_back(c.span_s * i / 7.0);
        }
        const Transcript t = lyrics(names, stamps);
        const std::vector<double> truth = plus(stamps, 1.0, 1.05);
        // The 5 s of room let the last line be sung in full and keep its stamp clear of the sound
        // end, where it would count as unsung.
        const double seconds = truth.back() + 5.0;
        const Emissions e = sung(t, truth, seconds);
        const auto tokens = t.tokens();

        const auto free_spans = force_align_in_windows(e, tokens, blank_token, {});
        ASSERT_TRUE(free_spans);
        const auto free_lines = place(t, *free_spans);
        const auto fit = fit_warp(free_lines, t, seconds);
        ASSERT_TRUE(fit) << "the warp is there to be fitted either way";
        EXPECT_NEAR(fit->warp.scale, 1.05, 0.002);
        // Both cases can be fitted, so what decides is whether a single shift exists; the warp is
        // the fallback when none does.
        EXPECT_EQ(shift_from(free_lines, t).has_value(), !c.warped);

        const auto aligned = align_emissions(e, tokens, t, settings, seconds, seconds);
        ASSERT_TRUE(aligned);
        // A later pass may be the one kept, so only the lower bound is checked.
        EXPECT_GE(aligned->passes, first_anchored_pass);
        for (std::size_t i = 0; i < truth.size(); ++i) {
            // The true starts do not fall on whole frames, hence a tolerance of just over one
            // frame.
            EXPECT_NEAR(aligned->lines[i].start_s, truth[i], 0.021) << i;
        }
        if (!c.warped) {
            EXPECT_FALSE(aligned->warp.has_value());
            continue;
        }
        ASSERT_TRUE(aligned->warp.has_value());
        ASSERT_TRUE(aligned->warp->warp.has_value());
        EXPECT_NEAR(aligned->warp->warp->scale, 1.05, 0.002);
        EXPECT_NEAR(aligned->warp->warp->offset_s, 1.0, 0.05);
        EXPECT_TRUE(aligned->warp->unsung.empty());
        for (std::size_t i = 0; i < truth.size(); ++i) {
            // The transcript that comes back with a warp has its stamps already moved to the
            // song's time.
            EXPECT_NEAR(*aligned->warp->transcript.lines()[i].stamp_s, truth[i], 0.1) << i;
        }
    }
}

TEST(FitWarp, WantsEightLinesAndAScaleNearOne) {
    struct Case {
        const char* name;
        std::size_t lines;
        double scale;
        bool fitted;
    };
    // 1.12 and 0.88 lie on both sides of 1, so the limit works for stamps that run too slow and
    // too fast.
    const Case cases[] = {
        {"eight lines at 1.05", 8, 1.05, true},
        {"seven lines", 7, 1.05, false},
        {"a scale of 1.12", 8, 1.12, false},
        {"a scale of 0.88", 8, 0.88, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> stamps;
        for (std::size_t i = 0; i < c.lines; ++i) {
            stamps.push_back(9.0 * static_cast<double>(i));
        }
        const Transcript t = lyrics(first_names(c.lines), stamps);
        // The starts lie exactly on 1 + scale * stamp, which is why the fit must return these
        // values with a residual of 0.
        const auto lines = heard_at(t, plus(stamps, 1.0, c.scale));
        const auto fit = fit_warp(lines, t, 100.0);
        ASSERT_EQ(fit.has_value(), c.fitted);
        if (fit) {
            EXPECT_NEAR(fit->warp.scale, c.scale, 1e-9);
            EXPECT_NEAR(fit->warp.offset_s, 1.0, 1e-9);
            EXPECT_NEAR(fit->residual_s, 0.0, 1e-9);
        }
    }
}

TEST(UnsungLines, AStampExactlyHalfASecondBeforeTheSoundEndStays) {
    struct Case {
        const char* name;
        double stamp;
        bool unsung;
    };
    // Sound end 20 s; shift or offset 1 s.
    const Case cases[] = {
        {"exactly 0.5 s before the end", 18.5, false},
        {"less than 0.5 s before the end", 18.51, true},
        {"at 0 s", -1.0, false},
        {"before 0 s", -1.01, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Transcript t = lyrics({"alpha", "bravo"}, {0.0, c.stamp});
        const std::vector<std::size_t> want =
            c.unsung ? std::vector<std::size_t>{1} : std::vector<std::size_t>{};

        const Trimmed trimmed = trim_unsung(t, 1.0, 20.0);
        EXPECT_EQ(trimmed.unsung, want);
        // An unsung line stays in the transcript and loses just its stamp. A kept stamp is not
        // shifted here.
        EXPECT_EQ(trimmed.transcript.lines()[1].stamp_s,
                  c.unsung ? std::nullopt : std::optional<double>(c.stamp));
        EXPECT_EQ(trimmed.transcript.lines()[0].stamp_s, std::optional<double>(0.0));

        // Scale 1 and offset 1 move stamps as the shift above does, so the same lines are unsung,
        // but retime writes the moved stamps into the transcript.
        const Trimmed retimed = Warp{1.0, 1.0}.retime(t, 20.0);
        EXPECT_EQ(retimed.unsung, want);
        EXPECT_EQ(retimed.transcript.lines()[1].stamp_s,
                  c.unsung ? std::nullopt : std::optional<double>(c.stamp + 1.0));
    }
}

TEST(StampsAreUsable, WantHalfTheLinesStampedInOrderWithinTheSong) {
    struct Case {
        const char* name;
        std::vector<std::optional<double>> stamps; // of 8 lines
        bool usable;
    };
    const std::optional<double> none;
    // Four stamps of eight lines are just enough, and unstamped lines between them do not break
    // the order. Equal neighbours pass because the order need not be strict. The NaN row has
    // enough stamps and must be refused for the NaN itself: a test for "earlier than the one
    // before" is false for NaN and would let it through.
    const Case cases[] = {
        {"4 of 8 in order", {1, none, 2, none, 3, none, 4, none}, true},
        {"3 of 8", {1, none, 2, none, 3, none, none, none}, false},
        {"equal neighbours", {1, 2, 2, 3, none, none, none, none}, true},
        {"a decrease", {1, 3, 2, 4, none, none, none, none}, false},
        {"the last after the song", {1, 2, 3, 61, none, none, none, none}, false},
        {"the last at the song's end", {1, 2, 3, 60, none, none, none, none}, true},
        {"a NaN stamp", {1, nan, 3, 4, none, none, none, none}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Transcript t = lyrics(names, {});
        for (std::size_t i = 0; i < c.stamps.size(); ++i) {
            t.set_stamp(i, c.stamps[i]);
        }
        EXPECT_EQ(stamps_are_usable(t, settings, 60.0), c.usable);
    }
    // A single stamped line is too few even when it is every line.
    EXPECT_FALSE(stamps_are_usable(lyrics({"alpha"}, {1.0}), settings, 60.0));
}

TEST(WindowSaturated, PressesAtEightyFivePercentOfTheRadius) {
    struct Case {
        const char* name;
        std::vector<double> residuals;
        double radius;
        bool saturated;
    };
    // A residual is what remains of start minus stamp after the shift. The limit for a radius of 1
    // s is 0.85 s: medians of 0.9 and -0.9 press against the window, 0.8 does not, although one of
    // its residuals is 0.9. No finite residual reaches 85% of an infinite radius.
    const Case cases[] = {
        {"median residual 0.9 s of 1.0 s", {0.9, 0.8, 0.95}, 1.0, true},
        {"median residual -0.9 s of 1.0 s", {-0.9, -0.95, -0.8}, 1.0, true},
        {"median residual 0.8 s of 1.0 s", {0.8, 0.7, 0.9}, 1.0, false},
        {"one residual is too few", {0.99}, 1.0, false},
        {"an infinite radius never", {50.0, 60.0}, inf, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> stamps;
        for (std::size_t i = 0; i < c.residuals.size(); ++i) {
            stamps.push_back(10.0 * static_cast<double>(i));
        }
        const Transcript t = lyrics(first_names(c.residuals.size()), stamps);
        std::vector<double> starts;
        for (std::size_t i = 0; i < stamps.size(); ++i) {
            // Undoes what window_saturated computes: with the shift of 2 s taken off again,
            // exactly the listed residual is left.
            starts.push_back(2.0 + stamps[i] + c.residuals[i]);
        }
        EXPECT_EQ(window_saturated(heard_at(t, starts), t, 2.0, c.radius), c.saturated);
    }
}

TEST(TokenWindows, BoundEachLineByItsStampsAndOpenAtNonFiniteBounds) {
    struct Case {
        const char* name;
        const char* text;
        double radius;
        std::size_t frames;
        double shift;
        // One [lo, hi) per line, repeated for each of its tokens.
        std::vector<TokenWindow> per_line;
    };
    const char* stamped = "[00:01.00]go\n[00:04.00]now";
    const char* late_first = "hey\n[00:01.00]go\n[00:04.00]now";
    // A window opens at the line's own stamp less the radius and closes at the next stamp plus it:
    // shifted by 0.5 s, "go" runs from 1 + 0.5 - 1 = 0.5 s, frame 25, to 4 + 0.5 + 1 = 5.5 s,
    // frame 275. The least width here is the letters plus one, 3 frames for "go" and 4 for "now".
    // A start pushed to the end by +inf is therefore moved back to 397 and 396, and with 3 frames
    // in all the windows take the whole song.
    const Case cases[] = {
        {"from the stamp before less the radius to the stamp after plus it",
         stamped,
         1.0,
         400,
         0.0,
         {{0, 250}, {150, 400}}},
        {"shifted", stamped, 1.0, 400, 0.5, {{25, 275}, {175, 400}}},
        {"too short: widened to the right",
         "[00:01.00]go\n[00:01.02]now",
         0.0,
         400,
         0.0,
         {{50, 53}, {51, 400}}},
        {"too short at the end: then to the left",
         "[00:01.00]go\n[00:01.02]now",
         0.0,
         53,
         0.0,
         {{50, 53}, {49, 53}}},
        {"radius NaN", stamped, nan, 400, 0.0, {{0, 400}, {0, 400}}},
        {"radius +inf", stamped, inf, 400, 0.0, {{0, 400}, {0, 400}}},
        {"shift NaN", stamped, 1.0, 400, nan, {{0, 400}, {0, 400}}},
        {"shift -inf", stamped, 1.0, 400, -inf, {{0, 400}, {0, 400}}},
        {"shift +inf: open before the first stamp, pushed to the end after it",
         late_first,
         1.0,
         400,
         inf,
         {{0, 400}, {397, 400}, {396, 400}}},
        {"shift +inf with fewer frames than a line needs",
         late_first,
         1.0,
         3,
         inf,
         {{0, 3}, {0, 3}, {0, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Transcript t = Transcript::parse(c.text);
        std::vector<TokenWindow> want;
        bool first = true;
        for (std::size_t i = 0; i < t.lines().size(); ++i) {
            for (const Word& w : t.lines()[i].words) {
                // A word brings one token per letter and a separator before it, except for the
                // first word of the whole transcript; first is therefore not reset at a new line.
                const std::size_t count = w.tokens.size() + (first ? 0 : 1);
                want.insert(want.end(), count, c.per_line[i]);
                first = false;
            }
        }
        const auto windows = token_windows(t, c.radius, c.frames, c.shift);
        ASSERT_TRUE(windows);
        EXPECT_EQ(*windows, want);
    }
    // Without frames or without tokens there is no window to give, and the result is empty rather
    // than a list of empty windows.
    EXPECT_FALSE(token_windows(Transcript::parse(stamped), 1.0, 0, 0.0));
    EXPECT_FALSE(token_windows(Transcript{}, 1.0, 400, 0.0));
}

TEST(Anchor, NonFiniteRadiiActAsTheOtherRadius) {
    // No shift is known (nothing heard in the free pass), so the first
    // pass takes the radius when no shift is known. "now" is sung clearly
    // at 3.5 s, before its stamp, and less clearly at 4.5 s; a window that
    // starts at the stamp (radius 0) only reaches the second.
    const Transcript t = Transcript::parse("[00:01.00]go\n[00:04.00]now");
    Emissions e = blank_canvas(frame_at(8.0));
    sing(e, frame_at(1.0), t.lines()[0], 0.9, true);
    sing(e, frame_at(3.5), t.lines()[1], 0.9);
    sing(e, frame_at(4.5), t.lines()[1], 0.6);
    const auto tokens = t.tokens();

    struct Case {
        const char* name;
        double radius;
        double extra;
        double now_at;
        std::uint8_t pass;
    };
    // With radius 0 the window of "now" opens at its stamp, 4.0 s, and leaves only the copy at 4.5
    // s. An extra radius of 1 s opens it at 3.0 s, and the clearer copy at 3.5 s wins. An infinite
    // radius cannot count as saturated, and the first anchored pass is kept.
    const Case cases[] = {
        {"radius 0", 0.0, 0.0, 4.5, widened_pass},
        {"radius NaN acts as 0", nan, 0.0, 4.5, widened_pass},
        {"radius NaN with an extra radius of 1 s takes the extra", nan, 1.0, 3.5, widened_pass},
        {"radius +inf opens every window", inf, 0.0, 3.5, first_anchored_pass},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The radius for a known shift is 0, so the width of the windows comes from the case's
        // radius and extra alone.
        const AnchorSettings with{c.radius, 0.0, 0.5};
        const Anchored kept = anchor(e, tokens, t, unheard(t), with, c.extra);
        ASSERT_EQ(kept.lines.size(), 2U);
        EXPECT_NEAR(kept.lines[0].start_s, 1.0, 1e-9);
        EXPECT_NEAR(kept.lines[1].start_s, c.now_at, 1e-9);
        EXPECT_EQ(kept.pass, c.pass);
    }
}

TEST(Anchor, NumbersThePassItKeeps) {
    const std::vector<double> stamps = {2, 8, 14, 20};
    const Transcript t = lyrics(first_names(4), stamps);
    const auto tokens = t.tokens();
    struct Case {
        const char* name;
        std::vector<AlignedLine> free_lines;
        double sung_after_stamp;
        double p;
        std::uint8_t pass;
    };
    // With no shift known the radius is 4 s: a lag of 2.5 s is 62% of it and leads straight to a
    // re-shift, while 3.6 s is 90%, over the limit of 85%, so that pass is widened first and ends
    // one number higher. With the free lines on the stamps the shift is 0 and the radius 1 s,
    // which singing 1.5 s early exceeds. widened_pass is expected after a re-shift too, so it is a
    // position in the sequence, not a kind of pass.
    const Case cases[] = {
        {"a pass that loses half the free pass's confidence keeps the free pass",
         heard_at(t, stamps), 0.0, 0.3, free_pass},
        {"a free pass of confidence 0 never rejects an anchored pass", unheard(t), 0.0, 0.3,
         widened_pass},
        {"a saturated pass is widened", heard_at(t, stamps), -1.5, 0.9, widened_pass},
        {"a shift the anchored lines reveal re-shifts the first pass", unheard(t), 2.5, 0.9,
         widened_pass},
        {"saturated, widened, then re-shifted", unheard(t), 3.6, 0.9, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Emissions e = sung(t, plus(stamps, c.sung_after_stamp), 30.0, c.p);
        const Anchored kept = anchor(e, tokens, t, c.free_lines, settings, 0.0);
        EXPECT_EQ(kept.pass, c.pass);
        if (c.pass == free_pass) {
            // A rejected anchoring hands back the free lines unchanged.
            EXPECT_EQ(kept.lines, c.free_lines);
            continue;
        }
        for (std::size_t i = 0; i < stamps.size(); ++i) {
            // Whichever pass is kept, the lines must end up where they were sung, not at their
            // stamps.
            EXPECT_NEAR(kept.lines[i].start_s, stamps[i] + c.sung_after_stamp, 1e-9) << i;
        }
    }
}

TEST(Stats, CompareStampedLinesAndCountWords) {
    const Transcript t = lyrics({"alpha", "bravo", "charlie"}, {1.0, 5.0});
    // "alpha" starts 0.5 s after its stamp and "bravo" 1 s before; "charlie" has no stamp and is
    // left out of the deltas.
    std::vector<AlignedLine> lines = heard_at(t, {1.5, 4.0, 9.0});
    lines[0].words[0].conf = 0.25F;
    lines[2].words[0] =
        AlignedWord{.text = "charlie", .start_s = 9.0, .end_s = 9.3, .estimated = true};

    const AlignStats s = stats(lines, t, 500);
    ASSERT_TRUE(s.deltas);
    // Deltas 0.5 and -1.0: the upper median is 0.5, the deviations 0 and 1.5.
    EXPECT_EQ(s.deltas->lines_compared, 2U);
    EXPECT_NEAR(s.deltas->median_delta_s, 0.5, 1e-12);
    EXPECT_NEAR(s.deltas->mad_s, 1.5, 1e-12);
    EXPECT_EQ(s.words, 3U);
    EXPECT_EQ(s.words_estimated, 1U);
    // The weak word is "alpha" at 0.25. The estimated "charlie" has confidence 0 but is not
    // counted as weak as well.
    EXPECT_EQ(s.words_weak, 1U);
    EXPECT_EQ(s.frames, 500U);
    // The mean covers the two heard words, 0.575; counting the estimated one as 0 would give about
    // 0.38.
    EXPECT_NEAR(s.mean_conf, (0.25F + 0.9F) / 2.0F, 1e-6);

    const AlignStats one = stats(lines, lyrics({"alpha", "bravo", "charlie"}, {1.0}), 500);
    ASSERT_TRUE(one.deltas);
    EXPECT_EQ(one.deltas->lines_compared, 1U);
    EXPECT_EQ(one.deltas->mad_s, 0.0);
    EXPECT_FALSE(stats(lines, lyrics({"alpha", "bravo", "charlie"}, {}), 500).deltas);
    // With no words the mean must be 0, not the NaN of 0 / 0.
    EXPECT_EQ(stats({}, Transcript{}, 0).mean_conf, 0.0F);
}

} // namespace
} // namespace tavelark::lyrics
