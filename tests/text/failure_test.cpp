/*
 * Checks how enum error codes, a failure made of a code and a detail, and a result that holds a
 * value or a failure work together. Two probe layers each supply an enum, a text table, one
 * category object and a make_error_code, and the trait specializations let a bare enumerator
 * become a std::error_code. Both layers use the number 1, so equality has to depend on the
 * category as well as on the value. The later tests extend the failure type and carry it through a
 * result, to show that the comparison survives.
 */
#include "text/failure.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <system_error>

// Two small layers, as a layer of the service defines its failures: an enum, its table
// category and make_error_code beside it.
namespace probe {

// Numbering starts at 1 because a std::error_code with value 0 converts to false, that is, means
// no error.
enum class Errc { Lost = 1, Late, Torn };
enum class OtherErrc { Gone = 1 }; // the same number as Errc::Lost in another layer

constexpr qiro::text::ErrorText<Errc> Texts[] = {
    {Errc::Lost, "lost"},
    {Errc::Late, "late: 3"},
    {Errc::Torn, "torn"},
};
// Categories compare by address, so each call has to return the same object; the local static
// ensures that.
const std::error_category &category() {
    // constinit makes the compiler refuse an initializer that would have to run at run time.
    static constinit const qiro::text::ErrorCategory<Errc> instance{"probe", Texts,
                                                                    "unknown probe failure"};
    return instance;
}
// The std::error_code constructor finds this by argument-dependent lookup, so it has to live in
// the enum's own namespace.
std::error_code make_error_code(Errc e) { return {static_cast<int>(e), category()}; }

constexpr qiro::text::ErrorText<OtherErrc> OtherTexts[] = {{OtherErrc::Gone, "gone"}};
const std::error_category &otherCategory() {
    static constinit const qiro::text::ErrorCategory<OtherErrc> instance{"probe.other", OtherTexts,
                                                                         "unknown other failure"};
    return instance;
}
std::error_code make_error_code(OtherErrc e) { return {static_cast<int>(e), otherCategory()}; }

} // namespace probe

// Enables the implicit conversion from the enum, and has to come before its first use.
template <> struct std::is_error_code_enum<probe::Errc> : std::true_type {};
template <> struct std::is_error_code_enum<probe::OtherErrc> : std::true_type {};

namespace {

using probe::Errc;
using probe::OtherErrc;
using qiro::text::Failure;
using qiro::text::Result;

TEST(ErrorCategory, NamesItselfAndGivesEachValueItsText) {
    EXPECT_STREQ(probe::category().name(), "probe");
    EXPECT_STREQ(probe::otherCategory().name(), "probe.other");
    struct Case {
        int Value;
        const char *Message;
    };
    const Case cases[] = {
        {1, "lost"},
        {2, "late: 3"},
        {3, "torn"},
        // Values outside the table: no code (0), before it, past its end.
        {0, "unknown probe failure"},
        {-1, "unknown probe failure"},
        {4, "unknown probe failure"},
        {1 << 30, "unknown probe failure"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(probe::category().message(c.Value), c.Message) << c.Value;
    EXPECT_EQ(std::error_code(Errc::Torn).message(), "torn");
    EXPECT_EQ(std::error_code(OtherErrc::Gone).message(), "gone");
    // 2 is Late in the first layer but has no entry in this one: a category looks in its own table
    // alone.
    EXPECT_EQ(probe::otherCategory().message(2), "unknown other failure");
}

TEST(ErrorCategory, KeepsLayersApartAtTheSameNumber) {
    std::error_code lost = Errc::Lost;
    std::error_code gone = OtherErrc::Gone;
    EXPECT_EQ(lost.value(), gone.value());
    EXPECT_NE(lost, gone);
    EXPECT_EQ(&lost.category(), &probe::category());
}

TEST(Failure, IsSetByItsCodeAndComparesWithAnEnumerator) {
    Failure none;
    EXPECT_FALSE(none);
    EXPECT_FALSE(none == Errc::Lost);

    Failure late{Errc::Late, "after 3 s"};
    EXPECT_TRUE(late);
    EXPECT_EQ(late.Message, "after 3 s");
    EXPECT_EQ(late.Code.message(), "late: 3");
    EXPECT_TRUE(late == Errc::Late);
    // The comparison has to work with the enumerator on either side.
    EXPECT_TRUE(Errc::Late == late);
    EXPECT_TRUE(late != Errc::Lost);
    EXPECT_FALSE(late == Errc::Torn);

    // The same number in another layer's category is another failure.
    Failure lost{Errc::Lost, {}};
    EXPECT_TRUE(lost == Errc::Lost);
    EXPECT_FALSE(lost == OtherErrc::Gone);
    EXPECT_TRUE(lost != OtherErrc::Gone);

    // A detail alone does not make a failure.
    Failure detailOnly{{}, "text"};
    EXPECT_FALSE(detailOnly);
}

// A layer's failure that carries more than the code and its detail.
struct Extended : Failure {
    int Extra = 0;
};

TEST(Failure, ExtendedKeepsTheComparison) {
    Extended e;
    e.Code = Errc::Torn;
    e.Extra = 7;
    EXPECT_TRUE(e);
    EXPECT_TRUE(e == Errc::Torn);
    EXPECT_TRUE(e != Errc::Late);
}

TEST(Result, HoldsTheValueOrTheFailure) {
    Result<std::string> made(std::string("value"));
    ASSERT_TRUE(made.ok());
    EXPECT_EQ(made.value(), "value");
    // Asking a successful result for its failure is allowed and gives one that tests false.
    EXPECT_FALSE(made.failure());

    Result<std::string> failed(Failure{Errc::Lost, "on the way"});
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.failure() == Errc::Lost);
    EXPECT_EQ(failed.failure().Message, "on the way");
}

TEST(Result, TakesAMoveOnlyValueAndAnExtendedFailure) {
    Result<std::unique_ptr<int>, Extended> made(std::make_unique<int>(5));
    ASSERT_TRUE(made.ok());
    // Moving out needs a mutable reference from value(); a unique_ptr cannot be copied.
    std::unique_ptr<int> taken = std::move(made.value());
    EXPECT_EQ(*taken, 5);

    Extended e;
    e.Code = Errc::Late;
    e.Extra = 2;
    // The failure type is the second template argument; held as a plain Failure, the object would
    // lose Extra.
    Result<std::unique_ptr<int>, Extended> failed(e);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.failure().Extra, 2);
    EXPECT_TRUE(failed.failure() == Errc::Late);
}

} // namespace
