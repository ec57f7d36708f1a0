/*
 * Defines two small handle classes with their member tables, registers them in a host package and
 * uses them as a host would, through construct(), callMethod(), callStatic(), the property calls
 * and release(). The members are lambdas that read their inputs, resolve the object with self(),
 * validate it and store a result. The OcosTest fixture registers the classes first and at the end
 * releases the host objects and checks through widgetsAlive that no Widget is left. Failures are
 * compared by identifier with hostErrorOf(), which also checks the message text.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "fl/i18n/Unicode.hpp"
#include "ocos/Errors.hpp"
#include "ocos/Package.hpp"
#include "ocos/factory/ClassInfo.hpp"
#include "ocos/factory/Marshal.hpp"
#include "ocos/invoke/Invoke.hpp"
#include "orlix/host/Runtime.hpp"
#include "support/HostTest.hpp"

namespace {

namespace f = ocos::factory;
namespace inv = ocos::invoke;
using ocos::ArrayPtr;
using ocos::internal::makeInterned;

// Must equal the path of testPackage() followed by the name given in COSWidget, since lookups,
// signatures and bindings all go by this full name.
constexpr const char* widgetName = "test.ocos.Widget";
constexpr const char* tokenName = "test.ocos.Token";

// Goes up in the constructor of Widget and down in its destructor, so a test can tell when a
// release really destroyed the object.
int widgetsAlive = 0;
// Copied into limit when a Widget is built, so a change reaches only widgets made later.
double defaultLimit = 1;
class Widget;
// Holds a reference besides those of the host objects; a test that expects the instance to die
// must reset it first.
std::shared_ptr<Widget> sharedWidget;  // what the constructor without inputs returns

// A handle class held by its host objects (sharing type 0).
class Widget : public f::full::StdShareable {
  public:
    explicit Widget(std::string name) : name(std::move(name)) { ++widgetsAlive; }
    ~Widget() override { --widgetsAlive; }
    int getSharingType() const override { return 0; }
    std::string getFullyQualifiedOcosTypeName() const override { return widgetName; }

    std::string name;
    double limit = defaultLimit;
    std::uint64_t id = 7;
};

// A handle class the host does not hold (sharing type 1): nothing keeps a constructed one alive.
class Token : public f::full::StdShareable {
  public:
    std::string getFullyQualifiedOcosTypeName() const override { return tokenName; }
};

// Helpers in the shape a binding writes them.
Widget* self(const oxArray* input) {
    // The members do not use this pointer until validateSelfPointer() has checked it, which they
    // do after reading their other inputs.
    return f::impl::selfFromInput<Widget>(input, makeInterned(widgetName));
}

std::string readChar(const oxArray* input) {
    char* text = oxArrayToString_UTF8(input);
    if (text == nullptr) {
        // Must not return, because a std::string cannot be built from a null pointer.
        f::errorMustBeString();
    }
    // Copied before oxFree(), since the buffer belongs to this function and is gone afterwards.
    std::string copy(text);
    oxFree(text);
    return copy;
}

// Hands the raw array over to plhs[0], which is why callers release() their ArrayPtr into it. An
// nlhs of 0 becomes 1, so the result also counts when no output was asked for; a larger value
// stays.
void store(int& nlhs, oxArray* plhs[], oxArray* value) {
    plhs[0] = value;
    nlhs = std::max(nlhs, 1);
}

class COSWidget : public f::StdShareableHandleClassInfo<Widget> {
  public:
    COSWidget() : StdShareableHandleClassInfo("Widget", "A test widget") {}

  protected:
    // listMembers() reports the members in the order they are added here, and a test checks
    // several of them by index, so inserting a member shifts those indexes.
    void defineMembers() override {
        using f::impl::Invoker;
        // Runs ahead of the signatures, several of which name OcosFactoryString types. COSToken
        // uses none of them and does without this call.
        f::detail::initStringDataTypes();
        addConstructor(
            Invoker::createSignature("", widgetName, nullptr, "OcosFactoryString scalar"),
            [](int, const oxArray* prhs[]) {
                const std::string name = fl::i18n::ustring_to_utf8(
                    f::Marshaler<f::UnicodeStringPolicy>::FromM<ustring>(prhs[0]));
                // A reserved name that lets a test make the constructor fail with an exception of
                // the module's own.
                if (name == "throw") {
                    throw std::runtime_error("refused by the module");
                }
                return std::make_shared<Widget>(name);
            });
        // Every construction without inputs yields the one shared instance.
        addConstructor(Invoker::createSignature("", widgetName, nullptr),
                       [](int, const oxArray*[]) {
                           // Created on first use and then returned again, until TearDown() or a
                           // test resets it.
                           if (!sharedWidget) {
                               sharedWidget = std::make_shared<Widget>("shared");
                           }
                           return sharedWidget;
                       });
        // createSignature() takes the output type second, then the type of the object, then the
        // inputs. Members with attributes 0 name widgetName as the object; those with 0x1000 pass
        // nullptr and list the object as their first input. In both forms the lambda finds it in
        // prhs[0].
        addMethod(f::OcosMethod("getName", f::MethodAttributes(0), ""),
                  Invoker::createSignature("", "OcosFactoryString scalar", widgetName),
                  [](int& nlhs, oxArray* plhs[], int, const oxArray* prhs[]) {
                      Widget* w = self(prhs[0]);
                      f::impl::validateSelfPointer(w);
                      store(nlhs, plhs, oxCreateString_UTF16(fl::i18n::utf8_to_ustring(w->name)));
                  });
        addMethod(f::OcosMethod("rename", f::MethodAttributes(0), ""),
                  Invoker::createSignature("", "void", widgetName, "char"),
                  [](int&, oxArray*[], int, const oxArray* prhs[]) {
                      Widget* w = self(prhs[0]);
                      const std::string name = readChar(prhs[1]);
                      f::impl::validateSelfPointer(w);
                      w->name = name;
                  });
        addMethod(f::OcosMethod("fail", f::MethodAttributes(0), ""),
                  Invoker::createSignature("", "void", widgetName),
                  [](int&, oxArray*[], int, const oxArray*[]) {
                      // Serves to raise an exception type of another library from inside a member,
                      // which callMethod() must let through as it is.
                      auto parsed = nlohmann::json::parse("");
                      (void)parsed;
                  });
        // Overloads of one function given the object, told apart by their input count.
        for (int extra = 1; extra <= 2; ++extra) {
            auto signature =
                extra == 1 ? Invoker::createSignature("", "double scalar", nullptr, widgetName,
                                                      "double scalar")
                           : Invoker::createSignature("", "double scalar", nullptr, widgetName,
                                                      "double scalar", "double scalar");
            addMethod(f::OcosMethod("sum", f::MethodAttributes(0x1000), ""), signature,
                      [](int& nlhs, oxArray* plhs[], int nrhs, const oxArray* prhs[]) {
                          Widget* w = self(prhs[0]);
                          double total = 0;
                          // Starts at 1 because input 0 is the object.
                          for (int i = 1; i < nrhs; ++i) {
                              total += f::extractDouble(prhs[i]);
                          }
                          f::impl::validateSelfPointer(w);
                          // The sign shows that the member got the true input count: with the
                          // object and 1 the result is 1, with the object, 1 and 2 nrhs is 3 and
                          // the result is -3.
                          store(nlhs, plhs, oxCreateDoubleScalar(total * (nrhs == 3 ? -1 : 1)));
                      });
        }
        addMethod(f::OcosMethod("reversed", f::MethodAttributes(0x1000), ""),
                  Invoker::createSignature("", "OcosFactoryString vector", nullptr, widgetName,
                                           "OcosFactoryString vector"),
                  [](int& nlhs, oxArray* plhs[], int, const oxArray* prhs[]) {
                      Widget* w = self(prhs[0]);
                      if (!f::isStringVector(prhs[1])) {
                          f::errorMustBeCellArray();
                      }
                      auto texts = f::extractFromStringVector(prhs[1]);
                      f::impl::validateSelfPointer(w);
                      std::reverse(texts.begin(), texts.end());
                      // The ArrayPtr owns the cells while they are filled, so an exception on the
                      // way frees them; release() passes them on at the end. The result is a
                      // column whatever the shape of the input: a 1 by 3 list comes back as 3 by
                      // 1.
                      ArrayPtr cells(oxCreateCellMatrix(texts.size(), 1));
                      for (std::size_t i = 0; i < texts.size(); ++i) {
                          oxSetCell(cells.get(), i, oxCreateString_UTF16(texts[i]));
                      }
                      store(nlhs, plhs, cells.release());
                  });
        addMethod(f::OcosMethod("spawn", f::MethodAttributes(0x1000), ""),
                  Invoker::createSignature("", widgetName, nullptr, widgetName,
                                           "OcosFactoryString scalar"),
                  [](int& nlhs, oxArray* plhs[], int, const oxArray* prhs[]) {
                      Widget* w = self(prhs[0]);
                      const ustring name = f::extractString(prhs[1]);
                      f::impl::validateSelfPointer(w);
                      // Until the host has its reference, this local pointer alone keeps the new
                      // widget alive.
                      auto child = std::make_shared<Widget>(fl::i18n::ustring_to_utf8(name));
                      ArrayPtr handle(f::basic::BindingRegistry::announce(
                          child.get(), makeInterned(child->getFullyQualifiedOcosTypeName())));
                      // Takes the host's reference before child goes out of scope. Without it the
                      // widget would die on return and its binding would be retracted, leaving the
                      // caller with a stale object.
                      f::full::acquireReference(child);
                      store(nlhs, plhs, handle.release());
                  });
        addMethod(f::OcosMethod("absorb", f::MethodAttributes(0), ""),
                  Invoker::createSignature("", "void", widgetName, widgetName),
                  [](int&, oxArray*[], int, const oxArray* prhs[]) {
                      Widget* w = self(prhs[0]);
                      Widget* other = self(prhs[1]);
                      f::impl::validateSelfPointer(w);
                      // Both objects are validated before the first is changed, so an invalid
                      // second one leaves the name of the first as it was.
                      f::impl::validateSelfPointer(other);
                      w->name += other->name;
                  });
        // With 0x1008 the member is static: there is no object among the inputs, so prhs[0] is
        // already the number.
        addMethod(f::OcosMethod("setDefaultLimit", f::MethodAttributes(0x1008), ""),
                  Invoker::createSignature("", "void", nullptr, "double scalar"),
                  [](int&, oxArray*[], int, const oxArray* prhs[]) {
                      defaultLimit = f::extractDouble(prhs[0]);
                  });
        addMethod(f::OcosMethod("getDefaultLimit", f::MethodAttributes(0x1008), ""),
                  Invoker::createSignature("", "double scalar", nullptr),
                  [](int& nlhs, oxArray* plhs[], int, const oxArray*[]) {
                      store(nlhs, plhs, oxCreateDoubleScalar(defaultLimit));
                  });
        // Has no setter. The flag 0x2000000 is bit 25, which decodes to a set access of 2, and a
        // write is reported as ReadOnlyProperty.
        addProperty(f::OcosProperty<Widget>("Id", "", 0x2000000,
                                            [](Widget& w) { return oxCreateUint64Scalar(w.id); }));
        addProperty(f::OcosProperty<Widget>(
            "Limit", "", 0, [](Widget& w) { return oxCreateDoubleScalar(w.limit); },
            [](Widget& w, const oxArray* value) { w.limit = f::extractDouble(value); }));
        // Bit 22 decodes to a get access of 2, so getProperty() refuses although a getter is
        // present. Limit, Hidden and Guarded all use the same field.
        addProperty(f::OcosProperty<Widget>(
            "Hidden", "", 1u << 22, [](Widget& w) { return oxCreateDoubleScalar(w.limit); },
            [](Widget& w, const oxArray* value) { w.limit = f::extractDouble(value); }));
        // Bit 24 restricts only writing: the set access is 1, while the get access stays 0.
        addProperty(f::OcosProperty<Widget>(
            "Guarded", "", 1u << 24, [](Widget& w) { return oxCreateDoubleScalar(w.limit); },
            [](Widget& w, const oxArray* value) { w.limit = f::extractDouble(value); }));
    }
};

class COSToken : public f::StdShareableHandleClassInfo<Token> {
  public:
    COSToken() : StdShareableHandleClassInfo("Token", "Not held by the host") {}

  protected:
    void defineMembers() override {
        // The returned pointer is the only reference. As the host takes none for this class, the
        // token dies after construction and its host object goes stale.
        addConstructor(f::impl::Invoker::createSignature("", tokenName, nullptr),
                       [](int, const oxArray*[]) { return std::make_shared<Token>(); });
    }
};

ocos::Package* testPackage() {
    return ocos::omGetSubPackage(ocos::omGetGlobalPackage("test"), "ocos");
}

// Runs before every OcosTest, so from the second time on the classes already exist. With 2 as the
// second argument, addClass() then returns false and keeps the class it has; with 0 it would raise
// ClassExists.
void registerClasses() {
    testPackage()->addClass(std::make_unique<COSWidget>(), 2);
    testPackage()->addClass(std::make_unique<COSToken>(), 2);
}

ArrayPtr text(const char* utf8) {
    return ArrayPtr(oxCreateString_UTF8(utf8));
}
ArrayPtr number(double value) {
    return ArrayPtr(oxCreateDoubleScalar(value));
}

std::string asText(const ArrayPtr& value) {
    ustring out;
    EXPECT_TRUE(oxGetText(value.get(), out)) << "not a text: " << oxGetClassName(value.get());
    return fl::i18n::ustring_to_utf8(out);
}

// The identifier of the host error that `call` raises, or a description of what happened.
std::string hostErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const ocos::ClassSystemException& e) {
        const std::string text = e.what();
        // Searching backwards from position 0 matches only at the start, so this fails if the text
        // is a bare identifier and not a readable message.
        EXPECT_EQ(text.rfind("ocos:invoke", 0), std::string::npos) << "no catalog text: " << text;
        EXPECT_EQ(text.find('{'), std::string::npos) << "unfilled placeholder: " << text;
        return e.GetID();
    } catch (const std::exception& e) {
        // Turned into a text instead of passed on, so a wrong exception type appears in the
        // comparison with the expected identifier.
        return std::string("other exception: ") + e.what();
    }
    return "no error";
}

class OcosTest : public orlix::testing::HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        registerClasses();
        // Reset here so that a failure in one test does not spoil the counts of the next.
        widgetsAlive = 0;
        defaultLimit = 1;
    }
    void TearDown() override {
        // The host objects go first and sharedWidget second; only when both kinds of reference are
        // gone must the count be 0. The host is still running while this is checked.
        inv::releaseAll();
        sharedWidget.reset();
        EXPECT_EQ(widgetsAlive, 0) << "a widget outlived its host objects";
        HostTest::TearDown();
    }

    ArrayPtr makeWidget(const char* name) {
        // Kept in a variable because construct() receives only the raw pointer and the text must
        // live through the call.
        auto name_ = text(name);
        auto outputs = inv::construct(widgetName, {name_.get()});
        EXPECT_EQ(outputs.size(), 1u);
        return std::move(outputs.at(0));
    }
};

TEST_F(OcosTest, RegisteringTwiceKeepsOneClassWithItsMembersInOrder) {
    // SetUp() has already registered the class, so this is a repeat: it returns false and adds no
    // second entry.
    EXPECT_FALSE(testPackage()->addClass(std::make_unique<COSWidget>(), 2));
    const auto classes = inv::listClasses("test.ocos");
    EXPECT_EQ(std::count(classes.begin(), classes.end(), widgetName), 1);
    EXPECT_EQ(hostErrorOf([] { testPackage()->addClass(std::make_unique<COSWidget>(), 0); }),
              "ocos:invoke:ClassExists");

    const auto members = inv::listMembers(widgetName);
    std::vector<std::string> names;
    for (const auto& m : members) {
        names.push_back(m.name);
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"Widget", "Widget", "getName", "rename", "fail", "sum",
                                        "sum", "reversed", "spawn", "absorb", "setDefaultLimit",
                                        "getDefaultLimit", "Id", "Limit", "Hidden", "Guarded"}));
    // The indexes follow the list above: 0 is a constructor, 2 getName, 5 and 6 the two sum
    // overloads, 10 setDefaultLimit, 12 Id, 14 Hidden and 15 Guarded.
    EXPECT_EQ(members[0].kind, ocos::MemberKind::Constructor);
    EXPECT_EQ(members[2].selfType, std::optional<std::string>(widgetName));
    EXPECT_EQ(members[5].attributes, 0x1000u);
    EXPECT_FALSE(members[5].selfType);
    EXPECT_EQ(members[6].inputTypes,
              (std::vector<std::string>{widgetName, "double scalar", "double scalar"}));
    EXPECT_EQ(members[10].kind, ocos::MemberKind::StaticMethod);
    EXPECT_EQ(members[12].setAccess, 2);
    EXPECT_FALSE(members[12].hasSetter);
    EXPECT_EQ(members[14].getAccess, 2);
    EXPECT_EQ(members[15].setAccess, 1);
}

TEST(OcosAccessFlags, DecodeInTheirTestOrder) {
    struct Row {
        std::uint32_t flags;
        int get;
        int set;
    };
    // The rows with two bits of one kind show which is tested first: bits 20 and 21 together give
    // 1, not 5, and bits 23 and 25 give 2, not 5. The last row shows that reading and writing are
    // decoded independently.
    const Row rows[] = {{0, 0, 0},
                        {1u << 21, 1, 0},
                        {1u << 22, 2, 0},
                        {1u << 20, 5, 0},
                        {(1u << 20) | (1u << 21), 1, 0},
                        {1u << 24, 0, 1},
                        {0x2000000, 0, 2},
                        {1u << 23, 0, 5},
                        {(1u << 23) | (1u << 25), 0, 2},
                        {(1u << 22) | (1u << 24), 2, 1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.flags);
        EXPECT_EQ(f::getAccessFromFlags(row.flags), row.get);
        EXPECT_EQ(f::setAccessFromFlags(row.flags), row.set);
    }
}

TEST_F(OcosTest, ConstructCallAndProperties) {
    auto widget = makeWidget("alpha");
    EXPECT_EQ(inv::classOf(widget.get()), std::optional<std::string>(widgetName));
    EXPECT_EQ(widgetsAlive, 1);

    EXPECT_EQ(asText(inv::callMethod("getName", {widget.get()}).at(0)), "alpha");
    auto beta = text("beta");
    // A member whose output type is "void" yields an empty list, not a list with an empty entry.
    EXPECT_TRUE(inv::callMethod("rename", {widget.get(), beta.get()}).empty());
    EXPECT_EQ(asText(inv::callMethod("getName", {widget.get()}).at(0)), "beta");

    // A string scalar is accepted wherever "OcosFactoryString scalar" is.
    ArrayPtr scalar(oxCreateStringScalar(u"gamma"));
    auto spawned = inv::callMethod("spawn", {widget.get(), scalar.get()});
    ASSERT_EQ(spawned.size(), 1u);
    EXPECT_EQ(asText(inv::callMethod("getName", {spawned[0].get()}).at(0)), "gamma");

    EXPECT_EQ(oxGetUint64Scalar(inv::getProperty(widget.get(), "Id").get()), 7u);
    auto limit = number(4.5);
    inv::setProperty(widget.get(), "Limit", limit.get());
    EXPECT_EQ(oxGetDoubleScalar(inv::getProperty(widget.get(), "Limit").get()), 4.5);
}

TEST_F(OcosTest, OverloadChosenByInputCountAndStaticMethods) {
    auto widget = makeWidget("w");
    auto one = number(1), two = number(2);
    EXPECT_EQ(oxGetDoubleScalar(inv::callMethod("sum", {widget.get(), one.get()}).at(0).get()), 1);
    EXPECT_EQ(
        oxGetDoubleScalar(inv::callMethod("sum", {widget.get(), one.get(), two.get()}).at(0).get()),
        -3);

    auto limit = number(2.5);
    EXPECT_TRUE(inv::callStatic(widgetName, "setDefaultLimit", {limit.get()}).empty());
    EXPECT_EQ(oxGetDoubleScalar(inv::callStatic(widgetName, "getDefaultLimit").at(0).get()), 2.5);
    // Built after the change, so it starts with 2.5 and not with the 1 that SetUp() put in place.
    auto later = makeWidget("later");
    EXPECT_EQ(oxGetDoubleScalar(inv::getProperty(later.get(), "Limit").get()), 2.5);
}

TEST_F(OcosTest, StringVectorsCrossBothWays) {
    auto widget = makeWidget("w");
    // A row that mixes character arrays and a string scalar, to show that a string vector may hold
    // both. The last text is two UTF-8 bytes that arrive as the single UTF-16 unit 00E4.
    ArrayPtr list(oxCreateCellMatrix(1, 3));
    oxSetCell(list.get(), 0, oxCreateString_UTF8("a"));
    oxSetCell(list.get(), 1, oxCreateStringScalar(u"b"));
    oxSetCell(list.get(), 2, oxCreateString_UTF8("\xc3\xa4"));
    auto out = inv::callMethod("reversed", {widget.get(), list.get()});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(f::extractFromStringVector(out[0].get()),
              (std::vector<ustring>{u"\u00e4", u"b", u"a"}));
    EXPECT_EQ(oxGetM(out[0].get()), 3u);
    EXPECT_EQ(oxGetN(out[0].get()), 1u);

    // An empty list is valid input and gives an empty column, 0 by 1.
    ArrayPtr empty(oxCreateCellMatrix(0, 1));
    auto none = inv::callMethod("reversed", {widget.get(), empty.get()});
    EXPECT_EQ(oxGetM(none.at(0).get()), 0u);
    EXPECT_EQ(oxGetN(none.at(0).get()), 1u);
}

TEST_F(OcosTest, EveryMisuseIsAHostErrorWithItsIdentifier) {
    auto widget = makeWidget("w");
    auto token = inv::construct(tokenName);  // nothing holds it: its host object is stale
    auto str = text("x");
    auto num = number(1);
    ArrayPtr scalar(oxCreateStringScalar(u"x"));
    ArrayPtr noObject(oxCreateHandleArray({}));
    // Cell 0 gets a number and cell 1 stays unset, so this is a cell array but not a list of
    // texts.
    ArrayPtr badList(oxCreateCellMatrix(2, 1));
    oxSetCell(badList.get(), 0, oxCreateDoubleScalar(3));
    // The array is kept after the release, so the calls below have a handle whose object is gone.
    auto released = makeWidget("gone");
    inv::release(released.get());
    const oxArray* w = widget.get();

    struct Row {
        const char* name;
        std::function<void()> call;
        const char* id;
    };
    const Row rows[] = {
        {"unknown class", [] { inv::construct("test.ocos.Nothing"); }, "ocos:invoke:UnknownClass"},
        {"unknown method", [&] { inv::callMethod("nothing", {w}); }, "ocos:invoke:UnknownMember"},
        {"unknown static", [] { inv::callStatic(widgetName, "getName"); },
         "ocos:invoke:UnknownMember"},
        {"unknown property", [&] { inv::getProperty(w, "Nothing"); }, "ocos:invoke:UnknownMember"},
        {"constructor input count",
         [&] {
             // The constructors take no input or one, so two inputs match neither.
             inv::construct(widgetName, {str.get(), str.get()});
         },
         "ocos:invoke:WrongInputCount"},
        {"overload input count", [&] { inv::callMethod("sum", {w}); },
         "ocos:invoke:WrongInputCount"},
        {"static input count", [&] { inv::callStatic(widgetName, "getDefaultLimit", {w}); },
         "ocos:invoke:WrongInputCount"},
        {"double for a string", [&] { inv::construct(widgetName, {num.get()}); },
         "ocos:invoke:WrongInputType"},
        {"string scalar for char",
         [&] {
             // The scalar that spawn would accept is refused here, because rename declares its
             // input as "char".
             inv::callMethod("rename", {w, scalar.get()});
         },
         "ocos:invoke:WrongInputType"},
        {"string for a double",
         [&] {
             inv::callMethod("sum", {w, str.get()});
         },
         "ocos:invoke:WrongInputType"},
        {"null input",
         [&] {
             // A null pointer still counts as an input: the overload with one number is found, and
             // the error concerns the type, not the count.
             inv::callMethod("sum", {w, nullptr});
         },
         "ocos:invoke:WrongInputType"},
        {"cell with a number",
         [&] {
             inv::callMethod("reversed", {w, badList.get()});
         },
         "ocos:invoke:WrongInputType"},
        {"write wrong type", [&] { inv::setProperty(w, "Limit", str.get()); },
         "ocos:invoke:WrongInputType"},
        {"write read-only", [&] { inv::setProperty(w, "Id", num.get()); },
         "ocos:invoke:ReadOnlyProperty"},
        {"read hidden", [&] { inv::getProperty(w, "Hidden"); }, "ocos:invoke:AccessDenied"},
        {"write guarded", [&] { inv::setProperty(w, "Guarded", num.get()); },
         "ocos:invoke:AccessDenied"},
        {"released object", [&] { inv::callMethod("getName", {released.get()}); },
         "ocos:invoke:InvalidObject"},
        {"release twice", [&] { inv::release(released.get()); }, "ocos:invoke:InvalidObject"},
        {"property of released", [&] { inv::getProperty(released.get(), "Id"); },
         "ocos:invoke:InvalidObject"},
        {"not an object", [&] { inv::callMethod("getName", {str.get()}); },
         "ocos:invoke:InvalidObject"},
        {"no inputs", [] { inv::callMethod("getName", {}); }, "ocos:invoke:InvalidObject"},
        {"empty second object",
         [&] {
             // The handle array has no elements, so there is no second object to resolve.
             inv::callMethod("absorb", {w, noObject.get()});
         },
         "ocos:invoke:InvalidObject"},
        {"foreign object",
         [&] {
             // Besides being stale, this object belongs to Token, whereas absorb() expects a
             // Widget as its second object.
             inv::callMethod("absorb", {w, token.at(0).get()});
         },
         "ocos:invoke:InvalidObject"},
    };
    for (const auto& row : rows) {
        // Names the row in a failure message, since all rows share one check.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(hostErrorOf(row.call), row.id);
    }
    // Nothing changed on the way.
    EXPECT_EQ(asText(inv::callMethod("getName", {w}).at(0)), "w");
}

// The text of the host error that `call` raises.
std::string hostErrorTextOf(const std::function<void()>& call) {
    // Catches host errors only; another exception leaves the function and fails the test by
    // itself.
    try {
        call();
    } catch (const ocos::ClassSystemException& e) {
        return e.what();
    }
    return "no host error";
}

// A member reads a "char" input as a C string, which would end at a NUL: the class system
// refuses such an input, for every member, before the member runs.
TEST_F(OcosTest, CharInputsHoldingANulAreRefusedBeforeTheMemberRuns) {
    auto widget = makeWidget("w");
    // The lengths are given because a literal alone would be cut at its first NUL. The four cases
    // put it alone, in the middle, at the end and twice in a row.
    for (const std::string& name : {std::string("\0", 1), std::string("a\0b", 3),
                                    std::string("ab\0", 3), std::string("\0\0", 2)}) {
        SCOPED_TRACE(testing::PrintToString(name));
        ArrayPtr input(oxCreateString_UTF8(std::string_view(name)));
        const auto rename = [&] { inv::callMethod("rename", {widget.get(), input.get()}); };
        EXPECT_EQ(hostErrorOf(rename), "ocos:invoke:WrongInputType");
        // The number counts the object as input 1, so the new name is input 2.
        EXPECT_EQ(hostErrorTextOf(rename),
                  "Wrong input type for input 2: expected 'char', got 'char with a NUL "
                  "character'.");
    }
    EXPECT_EQ(asText(inv::callMethod("getName", {widget.get()}).at(0)), "w");

    // Where a text may be a string scalar, the whole text reaches the member: nothing is cut.
    ArrayPtr withNul(oxCreateString_UTF8(std::string_view("x\0y", 3)));
    // Unlike rename, spawn declares "OcosFactoryString scalar", and its member reads a ustring
    // with a length of its own.
    auto spawned = inv::callMethod("spawn", {widget.get(), withNul.get()});
    EXPECT_EQ(asText(inv::callMethod("getName", {spawned.at(0).get()}).at(0)),
              std::string("x\0y", 3));
}

TEST_F(OcosTest, AnInvalidObjectErrorNamesTheObjectsClass) {
    auto released = makeWidget("gone");
    inv::release(released.get());
    const std::string expected =
        "The object is not valid: it was released, or it is not an "
        "object of class 'test.ocos.Widget'.";
    EXPECT_EQ(hostErrorTextOf([&] { inv::callMethod("getName", {released.get()}); }), expected);
    EXPECT_EQ(hostErrorTextOf([&] { inv::getProperty(released.get(), "Id"); }), expected);
    EXPECT_EQ(hostErrorTextOf([&] { inv::release(released.get()); }), expected);
    // Duplicating a released array does not revive it: the copy stands for the same host object
    // and gives the same error.
    ArrayPtr copy(oxDuplicateArray(released.get()));
    EXPECT_EQ(hostErrorTextOf([&] { inv::callMethod("getName", {copy.get()}); }), expected);

    // With no object at all, there is no class to name.
    auto str = text("x");
    EXPECT_EQ(hostErrorTextOf([&] { inv::callMethod("getName", {str.get()}); }),
              "The object is not valid: it was released, or it is not a host object.");
}

TEST_F(OcosTest, ModuleExceptionsPassUnchanged) {
    auto widget = makeWidget("w");
    EXPECT_THROW(inv::callMethod("fail", {widget.get()}), nlohmann::json::parse_error);

    // Taken while widget is alive, so the check below compares with that count and not with zero.
    const auto before = inv::liveObjectCount();
    auto refuse = text("throw");
    EXPECT_THROW(inv::construct(widgetName, {refuse.get()}), std::runtime_error);
    EXPECT_EQ(inv::liveObjectCount(), before) << "a failed construction left a host object";
}

TEST_F(OcosTest, HostObjectKeepsSharingTypeZeroObjectAliveUntilReleased) {
    auto widget = makeWidget("w");
    // The duplicate stands for the same host object, so no second Widget appears and no further
    // reference is taken.
    auto copy = ArrayPtr(oxDuplicateArray(widget.get()));
    EXPECT_EQ(widgetsAlive, 1);
    auto name = text("child");
    auto child = inv::callMethod("spawn", {widget.get(), name.get()});
    EXPECT_EQ(widgetsAlive, 2);

    inv::release(widget.get());
    EXPECT_EQ(widgetsAlive, 1) << "release must destroy the object the host alone held";
    // Releasing through one array invalidates the other, because the object is released and not
    // just the array.
    EXPECT_EQ(hostErrorOf([&] { inv::callMethod("getName", {copy.get()}); }),
              "ocos:invoke:InvalidObject");
    // The child has its own reference from spawn and does not depend on the widget that created
    // it.
    EXPECT_EQ(asText(inv::callMethod("getName", {child.at(0).get()}).at(0)), "child");
    inv::release(child.at(0).get());
    EXPECT_EQ(widgetsAlive, 0);
}

TEST_F(OcosTest, SeveralHostObjectsOfOneSharedInstance) {
    // Like a class whose constructor always returns one process-wide instance.
    auto shared = std::make_shared<Widget>("one");
    // Each announcement takes its own reference to the instance, so the two host objects must be
    // released one by one.
    ArrayPtr first(f::impl::announceShared(shared));
    ArrayPtr second(f::impl::announceShared(shared));
    Widget* raw = shared.get();
    // From here on only the host objects hold the widget. raw stays usable until the second
    // release, which destroys it.
    shared.reset();
    inv::release(first.get());
    EXPECT_EQ(widgetsAlive, 1) << "the second host object still holds the instance";
    auto renamed = text("two");
    inv::callMethod("rename", {second.get(), renamed.get()});
    EXPECT_EQ(raw->name, "two");
    inv::release(second.get());
    EXPECT_EQ(widgetsAlive, 0);
}

TEST_F(OcosTest, ConstructorReturningOneInstanceGivesSeveralHostObjects) {
    // Two constructions give two host objects but only one Widget, which the rename through one
    // and the read through the other confirm.
    auto first = inv::construct(widgetName);
    auto second = inv::construct(widgetName);
    Widget* raw = sharedWidget.get();
    sharedWidget.reset();  // only the host objects hold it now
    auto renamed = text("renamed");
    inv::callMethod("rename", {first.at(0).get(), renamed.get()});
    EXPECT_EQ(asText(inv::callMethod("getName", {second.at(0).get()}).at(0)), "renamed");
    inv::release(first.at(0).get());
    EXPECT_EQ(widgetsAlive, 1) << "the second host object still holds the instance";
    EXPECT_EQ(raw->name, "renamed");
    inv::release(second.at(0).get());
    EXPECT_EQ(widgetsAlive, 0);
}

TEST_F(OcosTest, HostStopReleasesObjectsLeftBehind) {
    auto widget = makeWidget("left");
    orlix::host::stop();
    EXPECT_EQ(widgetsAlive, 0);
    EXPECT_EQ(inv::liveObjectCount(), 0u);
    // Brings back the running host that the fixture had set up, before TearDown() works with it.
    orlix::host::start();
}

TEST_F(OcosTest, CallsOffTheMainThreadAreRefused) {
    auto widget = makeWidget("w");
    std::string id;
    std::thread([&] {
        // The error is caught inside the thread, because an exception that leaves a std::thread's
        // function ends the program. id is read only after join().
        id = hostErrorOf([&] { inv::callMethod("getName", {widget.get()}); });
    }).join();
    EXPECT_EQ(id, "ocos:invoke:WrongThread");
}

// A class whose member table is wrong is refused as a whole.
template <class Define>
class COSBroken : public f::StdShareableHandleClassInfo<Widget> {
  public:
    COSBroken(const char* name, Define define)
        : StdShareableHandleClassInfo(name, ""), define_(define) {}

  protected:
    // Passes itself to the callable, so every test row can fill in its own member table; the using
    // declaration below makes addMethod() reachable from there.
    void defineMembers() override { define_(*this); }

  public:
    using StdShareableHandleClassInfo::addMethod;

  private:
    Define define_;
};

TEST_F(OcosTest, BadMemberTablesAreRefused) {
    using f::impl::Invoker;
    // Only fills the place of a member body; the classes are refused, so it is not expected to
    // run.
    auto noop = [](int&, oxArray*[], int, const oxArray*[]) {};
    struct Row {
        const char* name;
        std::function<void(COSBroken<std::function<void(f::OcosFactoryClassInfo&)>>&)> define;
        const char* id;
    };
    using Info = COSBroken<std::function<void(f::OcosFactoryClassInfo&)>>;
    const Row rows[] = {
        {"BadSelf",
         [&](Info& c) {
             // The object type names another class than the one being defined,
             // "test.ocos.BadSelf".
             c.addMethod(f::OcosMethod("m", f::MethodAttributes(0), ""),
                         Invoker::createSignature("", "void", "test.ocos.Other"), noop);
         },
         "ocos:invoke:BadDefinition"},
        {"BadGiven",
         [&](Info& c) {
             // With 0x1000 the object must be among the listed inputs, but only a number is
             // listed.
             c.addMethod(f::OcosMethod("m", f::MethodAttributes(0x1000), ""),
                         Invoker::createSignature("", "void", nullptr, "double scalar"), noop);
         },
         "ocos:invoke:BadDefinition"},
        {"SameCount",
         [&](Info& c) {
             // Overloads are chosen by input count alone, so two of the same name with one input
             // each could not be told apart.
             for (int i = 0; i < 2; ++i) {
                 c.addMethod(f::OcosMethod("m", f::MethodAttributes(0x1008), ""),
                             Invoker::createSignature("", "void", nullptr, "char"), noop);
             }
         },
         "ocos:invoke:BadDefinition"},
        {"BadType",
         [&](Info& c) {
             // "float scalar" is not a known type name, which has an identifier of its own, apart
             // from BadDefinition.
             c.addMethod(f::OcosMethod("m", f::MethodAttributes(0x1008), ""),
                         Invoker::createSignature("", "void", nullptr, "float scalar"), noop);
         },
         "ocos:invoke:UnknownType"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The cast is valid because defineMembers() passes the Info object itself, seen through
        // its base class.
        auto define = [&row](f::OcosFactoryClassInfo& c) { row.define(static_cast<Info&>(c)); };
        EXPECT_EQ(hostErrorOf([&] {
                      // std::function(define) deduces the same function type that Info is declared
                      // with, so the lambda fits its constructor.
                      testPackage()->addClass(
                          std::make_unique<Info>(row.name, std::function(define)), 2);
                  }),
                  row.id);
        // A refused class must leave nothing in the package, not even an entry without members.
        EXPECT_EQ(testPackage()->findClass(row.name), nullptr);
    }
}

}  // namespace
