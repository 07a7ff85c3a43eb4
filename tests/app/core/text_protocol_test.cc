#include "app/core/text_protocol.h"

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/session_state.h"
#include "tests/app/core/engine_pair.h"

namespace tvl {
namespace {

using tvl_test::ReceivedMessage;

struct Delivery {
  std::string slot;
  std::string text;
  std::string argument;
  bool operator==(const Delivery&) const = default;
};

// A session in a call with its transport up between two real engines (this side the caller),
// every handler slot recording what reaches it. What this side sends arrives at the host engine.
class TextProtocolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    call_ = new tvl_test::EngineCall();
    status_ = new test_support::StartStatus(call_->start());
  }

  static void TearDownTestSuite() {
    delete call_;
    call_ = nullptr;
    delete status_;
    status_ = nullptr;
  }

  void SetUp() override {
    if (status_->toolMissing()) GTEST_SKIP() << status_->message();
    ASSERT_TRUE(status_->ok()) << status_->message();
    engine_ = call_->controller().engine();
    peer_ = std::to_string(call_->controller().otherPeerId());
    call_->host().clearMessages();
    sessionState() = SessionState();
    sessionState().engineHandle = engine_;
    sessionState().inCall = true;
    sessionState().transportUp = true;
    sessionState().peerId = peer_;
    saved_hooks_ = textRouterHooks();
    textRouterHooks().pairing = [this](std::string_view text, uint64_t now) {
      pairing_.push_back(std::string(text));
      pairing_times_.push_back(now);
    };
    textRouterHooks().clock = [] { return uint64_t{424242}; };
    textRouterHooks().transfer = nullptr;
    bindAllSlots();
  }

  void TearDown() override {
    textRouterHooks() = saved_hooks_;
    controllerCommandHandlers() = ControllerCommandHandlers();
    hostCommandHandlers() = HostCommandHandlers();
    sessionState() = SessionState();
  }

  CommandHandler recorder(const std::string& slot) {
    return [this, slot](std::string_view text, std::string_view argument) {
      deliveries_.push_back({slot, std::string(text), std::string(argument)});
    };
  }

  void bindAllSlots() {
    ControllerCommandHandlers& c = controllerCommandHandlers();
    c.cursor = recorder("cursor");
    c.cpos = recorder("cpos");
    c.ime = recorder("ime");
    c.dlg = recorder("dlg");
    c.lock = recorder("lock");
    c.scrFocus = recorder("scrFocus");
    c.scr = recorder("scr");
    c.win = recorder("win");
    c.cfgFit = recorder("cfgFit");
    c.cfg = recorder("cfg");
    c.prv = recorder("prv");
    HostCommandHandlers& h = hostCommandHandlers();
    h.kbdCaps = recorder("kbdCaps");
    h.imeGet = recorder("imeGet");
    h.imeNext = recorder("imeNext");
    h.imeSet = recorder("imeSet");
    h.lockGet = recorder("lockGet");
    h.winMove = recorder("winMove");
    h.scrMulti = recorder("scrMulti");
    h.lockScreen = recorder("lockScreen");
    h.lockUnlock = recorder("lockUnlock");
    h.cfgFit = recorder("cfgFit");
    h.kbdText = recorder("kbdText");
    h.prvSet = recorder("prvSet");
    h.prvGet = recorder("prvGet");
    h.cfgEnc = recorder("cfgEnc");
    h.cfgGet = recorder("cfgGet");
    h.scrList = recorder("scrList");
    h.scrSet = recorder("scrSet");
  }

  // Routes one text from the current peer and returns the slot that got it, if any.
  std::optional<Delivery> route(const std::string& text) {
    deliveries_.clear();
    data_channel_router(peer_, text);
    EXPECT_LE(deliveries_.size(), 1u);
    if (deliveries_.empty()) return std::nullopt;
    return deliveries_.front();
  }

  // Everything this side sent so far: a marker goes out last on the same ordered channel, and
  // the host's messages up to it are the answer.
  std::vector<std::string> sent() {
    const std::string marker = "test:marker=" + std::to_string(++markers_);
    EXPECT_EQ(tovrela_engine_send_message(engine_, peer_.c_str(), marker.c_str()), 0);
    std::vector<std::string> texts;
    for (size_t count = 1;; ++count) {
      const std::vector<ReceivedMessage> messages = call_->host().waitMessages(count);
      if (messages.size() < count) {
        ADD_FAILURE() << "marker did not arrive";
        return texts;
      }
      if (messages[count - 1].text == marker) break;
      texts.push_back(messages[count - 1].text);
    }
    call_->host().clearMessages();
    return texts;
  }

  static tvl_test::EngineCall* call_;
  static test_support::StartStatus* status_;
  uint64_t engine_ = 0;
  std::string peer_;
  int markers_ = 0;
  TextRouterHooks saved_hooks_;
  std::vector<std::string> pairing_;
  std::vector<uint64_t> pairing_times_;
  std::vector<Delivery> deliveries_;
};

tvl_test::EngineCall* TextProtocolTest::call_ = nullptr;
test_support::StartStatus* TextProtocolTest::status_ = nullptr;

TEST_F(TextProtocolTest, DropsTextsOutsideACallOrFromAnotherPeer) {
  sessionState().authorised = true;
  struct Case {
    const char* name;
    bool in_call;
    bool transport_up;
    std::string sender;
  };
  const std::vector<Case> cases = {
      {"no call", false, true, peer_},
      {"transport down", true, false, peer_},
      {"another peer", true, true, peer_ + "x"},
      {"longer id with the same start", true, true, peer_ + "0"},
      {"shorter id", true, true, peer_.substr(0, peer_.size() - 1)},
      {"no sender", true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sessionState().inCall = c.in_call;
    sessionState().transportUp = c.transport_up;
    for (const char* text : {"pair2|hello|abc", "prv:get", "file:begin=a.txt"}) {
      data_channel_router(c.sender, text);
    }
  }
  EXPECT_TRUE(pairing_.empty());
  EXPECT_TRUE(deliveries_.empty());
  EXPECT_TRUE(sent().empty());
}

TEST_F(TextProtocolTest, PairingTextsGoToPairingInEveryState) {
  for (bool authorised : {false, true}) {
    for (bool controller : {false, true}) {
      sessionState().authorised = authorised;
      sessionState().isController = controller;
      EXPECT_EQ(route("pair2|hello|c0ffee"), std::nullopt);
      EXPECT_EQ(route("pair2|"), std::nullopt);
    }
  }
  ASSERT_EQ(pairing_.size(), 8u);
  EXPECT_EQ(pairing_[0], "pair2|hello|c0ffee");
  EXPECT_EQ(pairing_[1], "pair2|");
  EXPECT_EQ(pairing_times_[0], 424242u);

  // Five bytes are not a pairing text; neither is another case.
  pairing_.clear();
  sessionState().authorised = true;
  route("pair2");
  route("PAIR2|hello|x");
  route("pair3|hello|x");
  EXPECT_TRUE(pairing_.empty());
}

TEST_F(TextProtocolTest, BeforeAuthorisationOnlyFileOffersAreAnsweredWithARefusal) {
  bool transfer_asked = false;
  textRouterHooks().transfer = [&](std::string_view) {
    transfer_asked = true;
    return true;
  };
  for (bool controller : {false, true}) {
    sessionState().isController = controller;
    for (const char* text : {"kbd:text=rm -rf", "prv:set=1", "scr:list", "cursor:1|2|1|3", "file:chunk=1",
                             "file:begi", "clip:text=x", "fs:list=/"}) {
      EXPECT_EQ(route(text), std::nullopt) << text;
    }
  }
  EXPECT_TRUE(sent().empty());

  route("file:begin=");
  route("file:begin=report.pdf|1024");
  EXPECT_EQ(sent(), (std::vector<std::string>{"file:reject=unauthorized", "file:reject=unauthorized"}));
  EXPECT_FALSE(transfer_asked);
  EXPECT_TRUE(deliveries_.empty());
}

TEST_F(TextProtocolTest, AfterAuthorisationTheTransferManagerSeesTextsFirst) {
  sessionState().authorised = true;
  std::vector<std::string> offered;
  textRouterHooks().transfer = [&](std::string_view text) {
    offered.push_back(std::string(text));
    return text.starts_with("file:") || text.starts_with("clip:") || text.starts_with("fs:");
  };
  EXPECT_EQ(route("file:begin=a.txt"), std::nullopt);
  EXPECT_EQ(route("fs:list=/home"), std::nullopt);
  EXPECT_EQ(route("prv:get"), (Delivery{"prvGet", "prv:get", ""}));
  EXPECT_EQ(offered, (std::vector<std::string>{"file:begin=a.txt", "fs:list=/home", "prv:get"}));
  EXPECT_TRUE(sent().empty());
}

struct DispatchCase {
  std::string text;
  std::optional<Delivery> expected;
};

TEST_F(TextProtocolTest, ControllerRoutesRepliesByFamilyInItsOrder) {
  sessionState().authorised = true;
  sessionState().isController = true;
  const std::vector<DispatchCase> cases = {
      {"cursor:10|20|1|7", Delivery{"cursor", "cursor:10|20|1|7", "10|20|1|7"}},
      {"cpos:5,5", Delivery{"cpos", "cpos:5,5", "5,5"}},
      {"ime:list=[]", Delivery{"ime", "ime:list=[]", "list=[]"}},
      {"dlg:ok", Delivery{"dlg", "dlg:ok", "ok"}},
      {"lock:cap=1", Delivery{"lock", "lock:cap=1", "cap=1"}},
      {"scr:focus=2,Editor", Delivery{"scrFocus", "scr:focus=2,Editor", "2,Editor"}},
      {"scr:cur=2", Delivery{"scr", "scr:cur=2", "cur=2"}},
      {"scr:focus", Delivery{"scr", "scr:focus", "focus"}},
      {"win:moved=1", Delivery{"win", "win:moved=1", "moved=1"}},
      {"cfg:fit=off", Delivery{"cfgFit", "cfg:fit=off", "off"}},
      {"cfg:fit=ok,1920,1080,60", Delivery{"cfgFit", "cfg:fit=ok,1920,1080,60", "ok,1920,1080,60"}},
      {"cfg:cur=1920,1080,30,6000", Delivery{"cfg", "cfg:cur=1920,1080,30,6000", "cur=1920,1080,30,6000"}},
      {"prv:cur=1 ", Delivery{"prv", "prv:cur=1 ", "cur=1 "}},
      {"kbd:text=hello", std::nullopt},
      {"Scr:cur=1", std::nullopt},
      {"cursor", std::nullopt},
      {"", std::nullopt},
  };
  for (const DispatchCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(route(c.text), c.expected);
  }
}

TEST_F(TextProtocolTest, HostRoutesCommandsByVerbInItsOrder) {
  sessionState().authorised = true;
  sessionState().isController = false;
  const std::vector<DispatchCase> cases = {
      {"kbd:caps=1", Delivery{"kbdCaps", "kbd:caps=1", "1"}},
      {"ime:get", Delivery{"imeGet", "ime:get", ""}},
      {"ime:next", Delivery{"imeNext", "ime:next", ""}},
      {"ime:set=00000409", Delivery{"imeSet", "ime:set=00000409", "00000409"}},
      {"lock:get", Delivery{"lockGet", "lock:get", ""}},
      {"win:move=1x", Delivery{"winMove", "win:move=1x", "1x"}},
      {"scr:multi=", Delivery{"scrMulti", "scr:multi=", ""}},
      {"lock:screen", Delivery{"lockScreen", "lock:screen", ""}},
      {"lock:unlock", Delivery{"lockUnlock", "lock:unlock", ""}},
      {"cfg:fit=1920,1080", Delivery{"cfgFit", "cfg:fit=1920,1080", "1920,1080"}},
      {"kbd:text=你好", Delivery{"kbdText", "kbd:text=你好", "你好"}},
      {"prv:set=1", Delivery{"prvSet", "prv:set=1", "1"}},
      {"prv:get", Delivery{"prvGet", "prv:get", ""}},
      {"cfg:enc=0,0,30,2000", Delivery{"cfgEnc", "cfg:enc=0,0,30,2000", "0,0,30,2000"}},
      {"cfg:get", Delivery{"cfgGet", "cfg:get", ""}},
      {"scr:list", Delivery{"scrList", "scr:list", ""}},
      {"scr:set=2", Delivery{"scrSet", "scr:set=2", "2"}},
      // Exact verbs take no argument, and replies meant for a controller are not commands.
      {"ime:get ", std::nullopt},
      {"lock:getx", std::nullopt},
      {"scr:list=1,1920,1080,1,A|cur=1", std::nullopt},
      {"prv:get=1", std::nullopt},
      {"kbd:caps", std::nullopt},
      {"dlg:get", std::nullopt},
      {"dlg:act=a,0,0", std::nullopt},
      {"cursor:1|2|1|3", std::nullopt},
      {"cfg:cur=1,2,3,4", std::nullopt},
  };
  for (const DispatchCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(route(c.text), c.expected);
  }
  EXPECT_TRUE(sent().empty());
}

TEST_F(TextProtocolTest, AnEmptySlotIgnoresItsMessagesWithoutFallingThrough) {
  sessionState().authorised = true;
  sessionState().isController = true;
  controllerCommandHandlers().scrFocus = nullptr;
  controllerCommandHandlers().cfgFit = nullptr;
  EXPECT_EQ(route("scr:focus=1"), std::nullopt);
  EXPECT_EQ(route("cfg:fit=off"), std::nullopt);
  EXPECT_EQ(route("scr:cur=1"), (Delivery{"scr", "scr:cur=1", "cur=1"}));
}

TEST_F(TextProtocolTest, MessagesAreSentOnlyWhileTheSessionIsUp) {
  struct Case {
    const char* name;
    bool real_engine;
    bool in_call;
    bool transport_up;
    std::string peer;
    bool result;
  };
  const std::vector<Case> cases = {
      {"all up", true, true, true, peer_, true},
      {"library refuses an unknown peer", true, true, true, "424242", false},
      {"no engine handle", false, true, true, peer_, false},
      {"no call", true, false, true, peer_, false},
      {"transport down", true, true, false, peer_, false},
      {"no peer", true, true, true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sessionState().engineHandle = c.real_engine ? engine_ : 0;
    sessionState().inCall = c.in_call;
    sessionState().transportUp = c.transport_up;
    sessionState().peerId = c.peer;
    EXPECT_EQ(sendSessionMessage("prv:get"), c.result);
    EXPECT_EQ(sent(), c.result ? std::vector<std::string>{"prv:get"} : std::vector<std::string>{});
  }
}

TEST(TextProtocolGrammarTest, ReadsEncoderSettingsAsFourInts) {
  struct Case {
    const char* text;
    bool parsed;
    EncoderSettings settings;
    bool valid_request;
  };
  const std::vector<Case> cases = {
      {"1920,1080,30,6000", true, {1920, 1080, 30, 6000}, true},
      {"0,0,30,2000", true, {0, 0, 30, 2000}, true},
      {"0,720,30,2000", true, {0, 720, 30, 2000}, false},
      {"1280,0,30,2000", true, {1280, 0, 30, 2000}, false},
      {"1280,720,0,2000", true, {1280, 720, 0, 2000}, false},
      {"1280,720,30,0", true, {1280, 720, 30, 0}, false},
      {"-1280,-720,30,2000", true, {-1280, -720, 30, 2000}, false},
      {" 1280, +720,30,2000kbps", true, {1280, 720, 30, 2000}, true},
      {"1280,720,30", false, {}, false},
      {"1280 ,720,30,2000", false, {}, false},
      {"1280,720,,2000", false, {}, false},
      {"a,b,c,d", false, {}, false},
      {"2147483647,1,1,1", true, {2147483647, 1, 1, 1}, true},
      {"2147483648,1,1,1", false, {}, false},
      {"-2147483648,1,1,1", true, {-2147483647 - 1, 1, 1, 1}, false},
      {"", false, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EncoderSettings settings;
    ASSERT_EQ(parseEncoderSettings(c.text, &settings), c.parsed);
    if (!c.parsed) continue;
    EXPECT_EQ(settings.width, c.settings.width);
    EXPECT_EQ(settings.height, c.settings.height);
    EXPECT_EQ(settings.fps, c.settings.fps);
    EXPECT_EQ(settings.kbps, c.settings.kbps);
    EXPECT_EQ(isValidEncoderRequest(settings), c.valid_request);
  }
  EXPECT_EQ(formatEncoderSettings({1920, 1080, 30, 6000}), "1920,1080,30,6000");
  EXPECT_EQ(formatEncoderSettings({0, 0, 60, 12000}), "0,0,60,12000");
}

TEST(TextProtocolGrammarTest, WritesTheScreenListWithSafeNames) {
  const std::vector<ScreenListEntry> screens = {
      {1, 1920, 1080, true, "DELL U2720Q"},
      {2, 2560, 1440, false, "a,b;c=d|e"},
      {65537, 1024, 768, false, "虚拟显示器"},
  };
  EXPECT_EQ(formatScreenListMessage(screens, 2),
            "scr:list=1,1920,1080,1,DELL U2720Q;2,2560,1440,0,a b c d e;65537,1024,768,0,虚拟显示器|cur=2");
  EXPECT_EQ(formatScreenListMessage({}, 0), "scr:list=|cur=0");
}

TEST(TextProtocolGrammarTest, ReadsNumbersAndFlags) {
  struct Whole {
    const char* text;
    std::optional<int64_t> value;
  };
  const std::vector<Whole> whole = {
      {"12", 12},    {"-3", -3},          {"+4", 4},           {"1x", std::nullopt},
      {"", std::nullopt}, {" 1", std::nullopt}, {"+", std::nullopt}, {"+-1", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Whole& c : whole) {
    SCOPED_TRACE(c.text);
    int64_t value = 0;
    EXPECT_EQ(parseWholeNumber(c.text, &value), c.value.has_value());
    if (c.value) {
      EXPECT_EQ(value, *c.value);
    }
  }
  EXPECT_EQ(parseLeadingNumber("2"), 2);
  EXPECT_EQ(parseLeadingNumber("2abc"), 2);
  EXPECT_EQ(parseLeadingNumber(" 7,x"), 7);
  EXPECT_EQ(parseLeadingNumber("abc"), 0);
  EXPECT_EQ(parseLeadingNumber(""), 0);
  EXPECT_EQ(parseLeadingNumber("+-5"), 0);

  EXPECT_TRUE(isFlagOn("1"));
  for (const char* off : {"0", "", "2", "1 ", "true", "01"}) EXPECT_FALSE(isFlagOn(off)) << off;
}

}  // namespace
}  // namespace tvl
