/*
 * Checks three operations on sung parts. part_problems takes a part and a time limit and returns
 * readable problem texts, so the tests pin the wording, path and order of the reports. link_tokens
 * hands a flat list of tokens to phrases by overlap and then points each note at a range of its
 * phrase's tokens, replacing what was linked before. VocalPart::pitch_range finds the lowest and
 * highest pitch of the pitched notes. The helpers at the top build small records that the cases
 * then edit.
 */
#include "core/vocal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace tavelark::core {
namespace {

// Times are doubles while pitches, confidences and contour values are floats, hence a NaN of each
// width.
constexpr double nan64 = std::numeric_limits<double>::quiet_NaN();
constexpr float nan32 = std::numeric_limits<float>::quiet_NaN();
constexpr float inf32 = std::numeric_limits<float>::infinity();

// Leaves the kind at its default, which is pitched: the case that clears only the target is told
// that the note is pitched but carries no pitch.
VocalNote pitched(double start_s, double end_s, float target = 60.0F) {
    VocalNote note;
    note.start_s = start_s;
    note.end_s = end_s;
    note.target_midi = target;
    note.confidence = 0.9F;
    return note;
}

// Leaves the tokens empty, so a token range set on one of its notes cannot fit until a case
// resizes them.
VocalPhrase phrase(double start_s, double end_s, std::vector<VocalNote> notes = {}) {
    VocalPhrase p;
    p.start_s = start_s;
    p.end_s = end_s;
    p.confidence = 0.8F;
    p.notes = std::move(notes);
    return p;
}

VocalToken token(std::string text, double start_s, double end_s) {
    VocalToken t;
    t.text = std::move(text);
    t.start_s = start_s;
    t.end_s = end_s;
    t.confidence = 1.0F;
    return t;
}

// A consistent lead part: one phrase 1..3 s with one note 1.5..2 s.
VocalPart lead_part() {
    VocalPart part;
    part.id = "lead";
    part.phrases.push_back(phrase(1.0, 3.0, {pitched(1.5, 2.0)}));
    return part;
}

TEST(VocalRecords, RolesAndKindsReadBackFromTheirTexts) {
    // A round trip through the text catches a value whose two conversions disagree; the literal
    // texts below pin the spelling itself.
    for (const VocalRole role :
         {VocalRole::Lead, VocalRole::Backing, VocalRole::Duet1, VocalRole::Duet2}) {
        EXPECT_EQ(vocal_role_from_text(to_text(role)), role);
    }
    for (const VocalKind kind : {VocalKind::Pitched, VocalKind::Rap, VocalKind::Spoken}) {
        EXPECT_EQ(vocal_kind_from_text(to_text(kind)), kind);
    }
    EXPECT_EQ(to_text(VocalRole::Duet2), "duet2");
    EXPECT_EQ(to_text(VocalKind::Spoken), "spoken");
    // Matching depends on case, and a text that is no known name gives an empty result rather than
    // a default role or kind.
    EXPECT_FALSE(vocal_role_from_text("Lead"));
    EXPECT_FALSE(vocal_kind_from_text(""));
}

TEST(PartProblems, EmptyIdWithoutPhrasesIsTheOnlyProblem) {
    VocalPart part;
    // A part without phrases is no fault in itself, so the empty id is all there is to report.
    EXPECT_EQ(part_problems(part, 7200.0), std::vector<std::string>{"part id is empty"});
    part.id = " ";
    EXPECT_TRUE(part_problems(part, 7200.0).empty()); // a blank id passes
}

TEST(PartProblems, ConsistentPartHasNoProblems) {
    EXPECT_TRUE(part_problems(lead_part(), 7200.0).empty());
}

struct Case {
    const char* name;
    // Changes a fresh lead_part in place; what it leaves alone stays consistent and adds no
    // reports of its own.
    std::function<void(VocalPart&)> edit;
    // The complete list in the order of reporting; empty means that the edited part still passes.
    std::vector<std::string> want;
};

TEST(PartProblems, ReportsEachPhraseAndNoteFaultWithItsPath) {
    // Cases that put in a new phrase also drop the lead note, since phrase() adds none by default;
    // at 7199.5 s, for example, the old note would be reported as lying outside its phrase. A NaN
    // start fails both the range check and the check that the end comes after the start, so it
    // gives two reports.
    const std::vector<Case> cases = {
        {"phrase past the limit",
         [](VocalPart& p) { p.phrases[0] = phrase(7199.5, 7201.0); },
         {"part `lead` phrase[0]: times 7199.500..7201.000 are outside 0..7200 s"}},
        {"phrase with a NaN start",
         [](VocalPart& p) { p.phrases[0] = phrase(nan64, 2.0); },
         {"part `lead` phrase[0]: times NaN..2.000 are outside 0..7200 s",
          "part `lead` phrase[0]: ends at or before it starts"}},
        {"phrase with a negative start",
         [](VocalPart& p) { p.phrases[0] = phrase(-0.25, 2.0); },
         {"part `lead` phrase[0]: times -0.250..2.000 are outside 0..7200 s"}},
        {"empty phrase",
         [](VocalPart& p) { p.phrases[0] = phrase(2.0, 2.0); },
         {"part `lead` phrase[0]: ends at or before it starts"}},
        {"second phrase starts before the first ended",
         [](VocalPart& p) {
             // The second start, 2.9, is before the first end, 3.0; a start at exactly 3.0 would
             // pass.
             p.phrases = {phrase(1.0, 3.0), phrase(2.9, 4.0)};
         },
         {"part `lead` phrase[1]: starts before the previous phrase ended"}},
        {"backwards phrase still moves the previous end",
         [](VocalPart& p) {
             // The faulty phrase 5..1 leaves 1.0 as the previous end, not 5.0, so the phrase that
             // starts at 2.0 is not reported as well.
             p.phrases = {phrase(5.0, 1.0), phrase(2.0, 3.0)};
         },
         {"part `lead` phrase[0]: ends at or before it starts"}},
        {"phrase confidence",
         [](VocalPart& p) { p.phrases[0].confidence = 1.5F; },
         {"part `lead` phrase[0]: confidence 1.5 is outside 0..=1"}},
        {"phrase confidence NaN",
         [](VocalPart& p) { p.phrases[0].confidence = nan32; },
         {"part `lead` phrase[0]: confidence NaN is outside 0..=1"}},
        {"note ends after its phrase",
         [](VocalPart& p) { p.phrases[0].notes[0] = pitched(2.5, 3.01); },
         {"part `lead` phrase[0].notes[0]: lies outside its phrase"}},
        {"note starts before the previous note ended",
         [](VocalPart& p) {
             p.phrases[0].notes = {pitched(1.0, 2.0), pitched(1.9, 2.5)};
         },
         {"part `lead` phrase[0].notes[1]: starts before the previous note ended"}},
        {"previous note end restarts with each phrase",
         [](VocalPart& p) {
             // Touching is allowed: the second phrase starts at 3.0 just as the first ends, and a
             // note may reach right to the edges of its phrase, as 1.0..3.0 does.
             p.phrases = {phrase(1.0, 3.0, {pitched(1.0, 3.0)}),
                          phrase(3.0, 5.0, {pitched(3.0, 4.0)})};
         },
         {}},
        {"note outside the timeline and empty",
         [](VocalPart& p) { p.phrases[0].notes[0] = pitched(-1.0, -1.0); },
         {"part `lead` phrase[0].notes[0]: times -1.000..-1.000 are outside 0..7200 s",
          "part `lead` phrase[0].notes[0]: ends at or before it starts",
          "part `lead` phrase[0].notes[0]: lies outside its phrase"}},
        {"note confidence",
         [](VocalPart& p) { p.phrases[0].notes[0].confidence = -0.0001F; },
         {"part `lead` phrase[0].notes[0]: confidence -0.0001 is outside 0..=1"}},
        {"target below singable",
         [](VocalPart& p) { p.phrases[0].notes[0].target_midi = 11.5F; },
         {"part `lead` phrase[0].notes[0]: target 11.5 is not a singable pitch"}},
        {"target above singable",
         [](VocalPart& p) { p.phrases[0].notes[0].target_midi = 119.5F; },
         {"part `lead` phrase[0].notes[0]: target 119.5 is not a singable pitch"}},
        {"target infinite",
         [](VocalPart& p) { p.phrases[0].notes[0].target_midi = inf32; },
         {"part `lead` phrase[0].notes[0]: target inf is not a singable pitch"}},
        {"singable bounds",
         [](VocalPart& p) {
             // Both bounds, 12 and 119, belong to the singable range, while 11.5 and 119.5 in the
             // cases above are refused.
             p.phrases[0].notes = {pitched(1.0, 1.5, 12.0F), pitched(1.5, 2.0, 119.0F)};
         },
         {}},
        {"pitched without pitch",
         [](VocalPart& p) { p.phrases[0].notes[0].target_midi.reset(); },
         {"part `lead` phrase[0].notes[0]: is pitched but carries no pitch"}},
        {"pitched with only a contour",
         [](VocalPart& p) {
             p.phrases[0].notes[0].target_midi.reset();
             // A contour counts as pitch too, so the missing target alone is no fault.
             p.phrases[0].notes[0].contour = {{0.1F, 60.0F, 0.5F}};
         },
         {}},
        {"spoken with a target",
         [](VocalPart& p) { p.phrases[0].notes[0].kind = VocalKind::Spoken; },
         {"part `lead` phrase[0].notes[0]: is unpitched but carries a target pitch"}},
        {"rap without a target",
         [](VocalPart& p) {
             // An unpitched kind is complete without a target; having one is the fault, as the
             // spoken case shows.
             p.phrases[0].notes[0].kind = VocalKind::Rap;
             p.phrases[0].notes[0].target_midi.reset();
         },
         {}},
        {"contour offsets equal pass, smaller is out of order",
         [](VocalPart& p) {
             // Each offset is compared with the one before it: 0.2 after 0.2 passes, 0.1 after 0.2
             // does not.
             p.phrases[0].notes[0].contour = {
                 {0.2F, 60.0F, 0.5F}, {0.2F, 61.0F, 0.5F}, {0.1F, 62.0F, 0.5F}};
         },
         {"part `lead` phrase[0].notes[0]: contour[2] is out of order"}},
        {"contour offset past a 0.4 s note",
         [](VocalPart& p) {
             // The note lasts 1.9 - 1.5 = 0.4 s and contour offsets count from its start, so 0.5
             // falls past its end.
             p.phrases[0].notes[0] = pitched(1.5, 1.9);
             p.phrases[0].notes[0].contour = {{0.5F, 60.0F, 0.5F}};
         },
         {"part `lead` phrase[0].notes[0]: contour[0] offset 0.5 is outside the note"}},
        {"contour offset negative zero passes, negative fails",
         [](VocalPart& p) {
             // Negative zero compares equal to zero and so lies inside the note. The offset -0.125
             // is both outside the note and smaller than the offset before it, so it is reported
             // twice, range first.
             p.phrases[0].notes[0].contour = {{-0.0F, 60.0F, 0.5F}, {-0.125F, 60.0F, 0.5F}};
         },
         {"part `lead` phrase[0].notes[0]: contour[1] offset -0.125 is outside the note",
          "part `lead` phrase[0].notes[0]: contour[1] is out of order"}},
        {"contour pitch and confidence",
         [](VocalPart& p) {
             // A NaN offset is reported as outside the note but not as out of order, since it does
             // not compare as smaller than the offset before it. The pitch and confidence of the
             // same point are still checked.
             p.phrases[0].notes[0].contour = {{0.0F, 130.0F, 2.0F}, {nan32, nan32, nan32}};
         },
         {"part `lead` phrase[0].notes[0]: contour[0] pitch 130 is not a singable pitch",
          "part `lead` phrase[0].notes[0]: contour[0] confidence 2 is outside 0..=1",
          "part `lead` phrase[0].notes[0]: contour[1] offset NaN is outside the note",
          "part `lead` phrase[0].notes[0]: contour[1] pitch NaN is not a singable pitch",
          "part `lead` phrase[0].notes[0]: contour[1] confidence NaN is outside 0..=1"}},
        {"contour of a backwards note has length 0",
         [](VocalPart& p) {
             // The end lies before the start, so the length is taken as 0 rather than -0.5: offset
             // 0 still fits and 0.01 does not.
             p.phrases[0].notes[0] = pitched(2.0, 1.5);
             p.phrases[0].notes[0].contour = {{0.0F, 60.0F, 0.5F}, {0.01F, 60.0F, 0.5F}};
         },
         {"part `lead` phrase[0].notes[0]: ends at or before it starts",
          "part `lead` phrase[0].notes[0]: contour[1] offset 0.01 is outside the note"}},
        {"empty token range",
         [](VocalPart& p) {
             p.phrases[0].tokens.resize(5);
             // Ranges are half-open, so 2..2 covers no token and is refused although both ends lie
             // within the 5 tokens.
             p.phrases[0].notes[0].token_range = TokenRange{2, 2};
         },
         {"part `lead` phrase[0].notes[0]: token range 2..2 is not inside the phrase's 5 "
          "tokens"}},
        {"full token range passes",
         [](VocalPart& p) {
             p.phrases[0].tokens.resize(5);
             // The end is one past the last token covered, so with 5 tokens an end of 5 is the
             // highest that fits.
             p.phrases[0].notes[0].token_range = TokenRange{0, 5};
         },
         {}},
        {"token range past the tokens",
         [](VocalPart& p) {
             p.phrases[0].tokens.resize(5);
             p.phrases[0].notes[0].token_range = TokenRange{0, 6};
         },
         {"part `lead` phrase[0].notes[0]: token range 0..6 is not inside the phrase's 5 "
          "tokens"}},
        {"every note check runs, in order",
         [](VocalPart& p) {
             // The note starts at 0.5, before the previous note ends at 2.0 and before its phrase
             // begins at 1.0, and it has zero length, so contour offset 1 lies past its end. No
             // failed check stops the ones after it, and being rap does not spare the note the
             // pitch checks on its target and contour.
             VocalNote n = pitched(0.5, 0.5, 200.0F);
             n.confidence = 3.0F;
             n.kind = VocalKind::Rap;
             n.contour = {{1.0F, 5.0F, 0.5F}};
             n.token_range = TokenRange{1, 0};
             p.phrases[0].notes = {pitched(1.0, 2.0), n};
         },
         {"part `lead` phrase[0].notes[1]: ends at or before it starts",
          "part `lead` phrase[0].notes[1]: starts before the previous note ended",
          "part `lead` phrase[0].notes[1]: lies outside its phrase",
          "part `lead` phrase[0].notes[1]: confidence 3 is outside 0..=1",
          "part `lead` phrase[0].notes[1]: target 200 is not a singable pitch",
          "part `lead` phrase[0].notes[1]: is unpitched but carries a target pitch",
          "part `lead` phrase[0].notes[1]: contour[0] offset 1 is outside the note",
          "part `lead` phrase[0].notes[1]: contour[0] pitch 5 is not a singable pitch",
          "part `lead` phrase[0].notes[1]: token range 1..0 is not inside the phrase's 0 "
          "tokens"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case so that no edit leaks into the next.
        VocalPart part = lead_part();
        c.edit(part);
        EXPECT_EQ(part_problems(part, 7200.0), c.want);
    }
}

TEST(PartProblems, PhraseProblemsComeBeforeTheirNotesAndEmptyIdFirst) {
    VocalPart part;
    // Phrase 0 ends at 1.0, so phrase 1 at 0.5 starts too early. The note 1.0..1.0 is empty, yet
    // it lies inside its equally empty phrase and gets a single report.
    part.phrases = {phrase(1.0, 1.0, {pitched(1.0, 1.0)}), phrase(0.5, 2.0)};
    EXPECT_EQ(part_problems(part, 7200.0),
              (std::vector<std::string>{
                  "part id is empty",
                  "part `` phrase[0]: ends at or before it starts",
                  "part `` phrase[0].notes[0]: ends at or before it starts",
                  "part `` phrase[1]: starts before the previous phrase ended",
              }));
}

TEST(LinkTokens, GivesEachTokenToThePhraseItOverlapsMost) {
    std::vector<VocalPhrase> phrases = {phrase(0.0, 1.0), phrase(1.0, 2.0), phrase(3.0, 4.0)};
    // Linked beforehand to show that a phrase's tokens are replaced, not added to, even when no
    // new token lands there.
    phrases[2].tokens = {token("stale", 3.0, 3.5)};
    // The overlap is the smaller end minus the larger start, so "second" shares 1.0 - 0.9 = 0.1 s
    // with the first phrase and 1.5 - 1.0 = 0.5 s with the second. A token whose overlap is not
    // above zero goes to no phrase.
    const std::vector<VocalToken> tokens = {
        token("tie", 0.8, 1.2),     // 0.2 s in each of the first two: the earlier wins
        token("second", 0.9, 1.5),  // 0.1 vs 0.5
        token("nowhere", 2.2, 2.8), // overlaps no phrase
        token("touch", 2.0, 2.5),   // only touches the second phrase's end
        token("nan", nan64, 0.5),   // NaN start: max ignores it, overlap 0.5
    };
    link_tokens(phrases, tokens);
    ASSERT_EQ(phrases[0].tokens.size(), 2U);
    EXPECT_EQ(phrases[0].tokens[0].text, "tie");
    EXPECT_EQ(phrases[0].tokens[1].text, "nan"); // NaN sorts after every number
    ASSERT_EQ(phrases[1].tokens.size(), 1U);
    EXPECT_EQ(phrases[1].tokens[0].text, "second");
    EXPECT_TRUE(phrases[2].tokens.empty()); // the stale token is gone
}

TEST(LinkTokens, SortsTokensAndSetsNoteRangesFromFirstToLastOverlap) {
    std::vector<VocalPhrase> phrases = {phrase(0.0, 10.0)};
    VocalNote wide = pitched(1.0, 5.0);
    wide.token_range = TokenRange{0, 1}; // replaced
    VocalNote apart = pitched(8.0, 9.0);
    apart.token_range = TokenRange{0, 1}; // cleared: no token overlaps it
    phrases[0].notes = {pitched(0.0, 1.0), wide, apart};
    // Given out of order; sorted they are a b c d e.
    const std::vector<VocalToken> tokens = {
        token("d", 4.5, 6.0), token("a", 0.0, 0.5), token("c", 2.0, 2.5),
        token("b", 0.5, 1.5), token("e", 6.0, 7.0),
    };
    link_tokens(phrases, tokens);
    std::string order;
    for (const VocalToken& t : phrases[0].tokens) {
        order += t.text;
    }
    EXPECT_EQ(order, "abcde");
    // The note 0..1 overlaps a and b, at indexes 0 and 1, and the end is one past the last, which
    // gives 0..2. The wide note 1..5 overlaps b, c and d, which gives 1..4; e starts at 6.0, after
    // it.
    EXPECT_EQ(phrases[0].notes[0].token_range, (TokenRange{0, 2}));
    EXPECT_EQ(phrases[0].notes[1].token_range, (TokenRange{1, 4}));
    EXPECT_FALSE(phrases[0].notes[2].token_range);
}

TEST(LinkTokens, RangeRunsFromFirstToLastOverlapEvenOverATokenBetween) {
    std::vector<VocalPhrase> phrases = {phrase(0.0, 10.0)};
    phrases[0].notes = {pitched(1.5, 3.0)};
    // The note overlaps b and d; c starts after b but ends before the note.
    const std::vector<VocalToken> tokens = {
        token("a", 0.0, 0.4), token("b", 0.5, 2.0), token("c", 0.8, 1.0),
        token("d", 2.5, 3.0), token("e", 4.0, 5.0),
    };
    link_tokens(phrases, tokens);
    ASSERT_EQ(phrases[0].tokens.size(), 5U);
    // A range is one unbroken run and cannot skip a token: indexes 1 to 3 take in c, although it
    // shares no time with the note.
    EXPECT_EQ(phrases[0].notes[0].token_range, (TokenRange{1, 4}));
}

TEST(LinkTokens, StableSortInTotalOrderKeepsEqualStartsAndPlacesNegativeZeroFirst) {
    std::vector<VocalPhrase> phrases = {phrase(-1.0, 2.0)};
    // The token "n" is given after "p1", and a plain less-than would see -0.0 and 0.0 as equal and
    // leave it there. In the total order -0.0 comes first, while "p1" and "p2", whose starts are
    // identical, keep their input order.
    const std::vector<VocalToken> tokens = {token("p1", 0.0, 1.0), token("n", -0.0, 1.0),
                                            token("p2", 0.0, 1.0), token("m", -0.5, 1.0)};
    link_tokens(phrases, tokens);
    std::string order;
    for (const VocalToken& t : phrases[0].tokens) {
        order += t.text + " ";
    }
    EXPECT_EQ(order, "m n p1 p2 ");
}

TEST(LinkTokens, EmptyTokenListClearsTokensAndRanges) {
    std::vector<VocalPhrase> phrases = {phrase(0.0, 2.0, {pitched(0.5, 1.0)})};
    phrases[0].tokens = {token("old", 0.5, 1.0)};
    phrases[0].notes[0].token_range = TokenRange{0, 1};
    // With nothing to link, the old tokens and the range that pointed into them still go together,
    // so no range is left pointing at tokens that are gone.
    link_tokens(phrases, {});
    EXPECT_TRUE(phrases[0].tokens.empty());
    EXPECT_FALSE(phrases[0].notes[0].token_range);
}

TEST(PitchRange, CountsPitchedNotesByContourElseTarget) {
    // The contour offsets are all 0, because the range depends on the pitches and not on when they
    // occur.
    const auto with_contour = [](VocalKind kind, std::vector<float> pitches,
                                 std::optional<float> target) {
        VocalNote note = pitched(0.0, 1.0);
        note.kind = kind;
        note.target_midi = target;
        for (const float p : pitches) {
            note.contour.push_back({0.0F, p, 1.0F});
        }
        return note;
    };
    struct RangeCase {
        const char* name;
        std::vector<VocalNote> notes;
        std::optional<PitchRange> want;
    };
    // A contour, when present, takes the place of the target whether or not it gives a usable
    // result. NaN points are skipped, so 60, NaN and 64 give 60..64; an infinite point makes the
    // whole note drop out, and its target 70 is not used instead. In the last case the contour
    // gives 62..65, the target 58.5 lowers that, and neither the spoken 40 nor the note without
    // any pitch counts.
    const std::vector<RangeCase> cases = {
        {"no notes", {}, std::nullopt},
        {"contour with NaN",
         {with_contour(VocalKind::Pitched, {60.0F, nan32, 64.0F}, 50.0F)},
         PitchRange{60.0F, 64.0F}},
        {"rap notes never count",
         {with_contour(VocalKind::Rap, {60.0F, 64.0F}, std::nullopt)},
         std::nullopt},
        {"target alone", {with_contour(VocalKind::Pitched, {}, 55.0F)}, PitchRange{55.0F, 55.0F}},
        {"infinite contour contributes nothing, not even its target",
         {with_contour(VocalKind::Pitched, {60.0F, inf32}, 70.0F)},
         std::nullopt},
        {"all-NaN contour contributes nothing",
         {with_contour(VocalKind::Pitched, {nan32}, 70.0F)},
         std::nullopt},
        {"across notes",
         {with_contour(VocalKind::Pitched, {62.0F, 65.0F}, std::nullopt),
          with_contour(VocalKind::Pitched, {}, 58.5F),
          with_contour(VocalKind::Spoken, {40.0F}, std::nullopt),
          with_contour(VocalKind::Pitched, {}, std::nullopt)},
         PitchRange{58.5F, 65.0F}},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        VocalPart part;
        part.id = "lead";
        // With no notes the part gets no phrase either, so that case covers a part without
        // phrases, not a phrase without notes.
        if (!c.notes.empty()) {
            // Several notes may share 0..1 s here, which part_problems would report; pitch_range
            // does not need a consistent part.
            part.phrases.push_back(phrase(0.0, 1.0, c.notes));
        }
        EXPECT_EQ(part.pitch_range(), c.want);
    }
}

} // namespace
} // namespace tavelark::core
