// Runs the C programs of this folder, each in a fresh process (the library's once-per-process
// state, such as the field trials and the refusal counters, starts clean), against servers that
// this runner starts: the peer server, an X display and a PulseAudio daemon.
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/free_port.h"
#include "tests/support/nginx_rtmp_server.h"
#include "tests/support/pulse_server.h"
#include "tests/support/temp_known_folders.h"
#include "tests/support/test_display.h"
#include "tests/support/x_pattern.h"
#include "tools/peer_server/peer_server.h"
#include "tools/routing_proxy/routing_proxy.h"

// Last: Xlib's macros clash with the templates above.
#include <X11/Xlib.h>

namespace {

using Env = std::map<std::string, std::optional<std::string>>;

// Common set-up for tests whose real checks are made inside C programs. A test prepares servers,
// files and environment, runs a program and shows its output when it fails. The servers are
// objects of the test body or of the fixture, so they outlive the program, whose end run() waits
// for.
class CApiProgramTest : public test_support::TempKnownFolders {
 protected:
  // Runs one of this folder's programs with the work folder and `env`; the result of its checks
  // (every failed check is in the output).
  test_support::ToolResult run(const std::string& program, const std::vector<std::string>& args, Env env = {},
                               std::chrono::seconds timeout = std::chrono::seconds(60)) {
    // CAPI_PROGRAM_DIR has to be defined by the build as the folder that holds the compiled
    // programs.
    std::vector<std::string> argv{std::string(CAPI_PROGRAM_DIR) + "/" + program};
    argv.insert(argv.end(), args.begin(), args.end());
    // The first argument becomes part of the name, so that the modes of one program do not share a
    // folder: capi_sessions_test with "setters" works in work-capi_sessions_test-setters. env is
    // this function's own copy, so the caller's map stays as it was.
    env["CAPI_WORK_DIR"] = root_ + "/work-" + program + (args.empty() ? "" : "-" + args.front());
    return test_support::runTool(argv, env, timeout);
  }

  // Has to come before server_.url() is read for a program's environment. It returns nothing
  // because ASSERT_TRUE can only be used in such functions.
  void startPeerServer() {
    std::string error;
    ASSERT_TRUE(server_.start(&error)) << error;
  }

  std::string writeFile(const std::string& name, const std::string& text) {
    const std::string path = root_ + "/" + name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed to another process.
    std::ofstream(path) << text;
    return path;
  }

  // Stays unstarted in tests that do not call startPeerServer, and lives as long as the fixture,
  // hence longer than the program that connects to it.
  peer_server::PeerServer server_;
};

TEST_F(CApiProgramTest, ResultTextsArgumentChecksAndProcessWideFunctions) {
  test_support::XvfbDisplay display;
  // X, PulseAudio and nginx come from the machine, so a test that cannot start them may be
  // skipped. The peer server and the routing proxy belong to this project, and their starts are
  // asserted instead.
  TOVRELA_START_OR_SKIP(display.start(800, 600));
  // The client environment points the program at this test's own display and not at one the runner
  // may have been started on.
  const test_support::ToolResult result = run("capi_exports_test", {}, display.clientEnv());
  EXPECT_TRUE(result.ok()) << result.output;
}

TEST_F(CApiProgramTest, StreamingAddressConfigurationKeyAndEvents) {
  // Without arguments the program gets by without any of the servers.
  const test_support::ToolResult result = run("capi_streaming_test", {});
  EXPECT_TRUE(result.ok()) << result.output;
}

// The program previews the screen into a window and publishes it with the sine source to nginx,
// whose address it learns from the routing proxy.
TEST_F(CApiProgramTest, StreamingPreviewsAndPublishesToNginx) {
  test_support::XvfbDisplay display;
  TOVRELA_START_OR_SKIP(display.start(320, 240));
  test_support::PulseServer pulse;
  TOVRELA_START_OR_SKIP(pulse.start({{"speakers"}}));
  // The daemon is started with a sink alone; the sine source gives it a microphone with a steady
  // signal to publish.
  ASSERT_TRUE(pulse.pactl({"load-module", "module-sine-source", "source_name=mic"}).ok());
  test_support::NginxRtmpServer nginx;
  TOVRELA_START_OR_SKIP(nginx.start());
  tovrela_tools::RoutingProxy proxy;
  std::string error;
  ASSERT_TRUE(proxy.start(&error)) << error;
  const std::string node = "127.0.0.1:" + std::to_string(nginx.port());
  // The single route ties the path and the rs_name header to a body whose ip field is nginx's
  // address and port. The program is given just the proxy's URL, so it finds nginx through this
  // answer or not at all.
  proxy.setTable({{"routes", nlohmann::json::array({{{"path", "/live/sdk/node-ip"},
                                                     {"headers", {{"rs_name", "room-9"}}},
                                                     {"body", {{"ip", node}, {"node_source", "zlm"}}}}})}});
  Display* x = display.connection();
  const XID window = test_support::createPatternWindow(x, 0, 0, 160, 120);
  XStoreName(x, window, "preview");  // the program lists windows, and untitled ones are not listed
  // Xlib buffers requests. The program is another X client and could miss the window or its title
  // if they had not reached the server before it starts.
  XSync(x, False);
  // The sound server's address reaches the program through this process's environment.
  const test_support::ToolResult result = run("capi_streaming_test", {"publish", proxy.baseUrl(), std::to_string(window)},
                                              display.clientEnv(), std::chrono::seconds(180));
  // nginx's log is added because a publish that breaks off may leave its reason there and not in
  // the program's output.
  EXPECT_TRUE(result.ok()) << result.output << nginx.logTail();
  // The program has ended by now, but nginx notices the closed connection in its own time, hence a
  // wait and not an immediate check.
  EXPECT_TRUE(nginx.waitForDisconnects(1, std::chrono::seconds(60)));
  // The window has to exist until the run is over, since the program was given its id.
  XDestroyWindow(x, window);
  XSync(x, False);
}

// The node that the routing proxy names refuses connections until the program listens there
// itself, after its stop.
TEST_F(CApiProgramTest, StreamingStopWhileThePublisherRetriesEndsItForGood) {
  test_support::PulseServer pulse;
  TOVRELA_START_OR_SKIP(pulse.start({{"speakers"}}));
  ASSERT_TRUE(pulse.pactl({"load-module", "module-sine-source", "source_name=mic"}).ok());
  tovrela_tools::RoutingProxy proxy;
  std::string error;
  ASSERT_TRUE(proxy.start(&error)) << error;
  // A free port has no listener, so connections to it are refused, and 0 means that none was
  // found. The number also goes to the program as an argument, so that it can listen there later
  // and see whether a stopped publisher still comes.
  const uint16_t port = test_support::pickFreePort();
  ASSERT_NE(port, 0);
  const std::string node = "127.0.0.1:" + std::to_string(port);
  proxy.setTable({{"routes", nlohmann::json::array({{{"path", "/live/sdk/node-ip"},
                                                     {"headers", {{"rs_name", "room-9"}}},
                                                     {"body", {{"ip", node}, {"node_source", "zlm"}}}}})}});
  // Twice the default limit, as the publisher has to go through retries before it is stopped.
  const test_support::ToolResult result =
      run("capi_streaming_test", {"stop-while-retrying", proxy.baseUrl(), std::to_string(port)}, {},
          std::chrono::seconds(120));
  EXPECT_TRUE(result.ok()) << result.output;
}

TEST_F(CApiProgramTest, PullExportsPlayALocalClipAndRefuseCallsFromCallbacks) {
  const std::string clip = root_ + "/pull-clip.mp4";
  // Makes the clip on the spot: 2 seconds of test picture at 25 frames a second, so 50 frames,
  // without sound. -nostdin keeps ffmpeg from reading the runner's input.
  const test_support::ToolResult made = test_support::runTool(
      {"ffmpeg", "-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
       "testsrc2=s=160x120:r=25", "-t", "2", "-pix_fmt", "yuv420p", "-c:v", "libx264", clip},
      {}, std::chrono::minutes(2));
  // Asserted because without a clip the program's failures would say nothing about the library.
  ASSERT_TRUE(made.ok()) << made.output;
  const test_support::ToolResult result = run("capi_pull_test", {clip});
  EXPECT_TRUE(result.ok()) << result.output;
}

// The playback statistics of an on-demand clip: position, read-ahead and the record's size.
TEST_F(CApiProgramTest, PullPlaybackStatisticsReportThePosition) {
  const std::string clip = root_ + "/pull-stats-clip.mp4";
  // 12 seconds, or 300 frames, where the test above makes do with 2 seconds, so that the playback
  // position has room to advance while it is being watched.
  const test_support::ToolResult made = test_support::runTool(
      {"ffmpeg", "-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
       "testsrc2=s=160x120:r=25", "-t", "12", "-pix_fmt", "yuv420p", "-c:v", "libx264", clip},
      {}, std::chrono::minutes(2));
  ASSERT_TRUE(made.ok()) << made.output;
  // Here the mode comes first and the clip second; the test above passes the clip alone.
  const test_support::ToolResult result = run("capi_pull_test", {"stats", clip}, {}, std::chrono::seconds(120));
  EXPECT_TRUE(result.ok()) << result.output;
}

TEST_F(CApiProgramTest, AudioDeviceEventsTestsAndDefaults) {
  test_support::PulseServer pulse;
  TOVRELA_START_OR_SKIP(pulse.start({{"speakers"}, {"headset"}}));
  ASSERT_TRUE(pulse.pactl({"load-module", "module-sine-source", "source_name=mic_sine"}).ok());
  // Set explicitly, so that the default microphone does not depend on the order in which the
  // sources were loaded.
  ASSERT_TRUE(pulse.pactl({"set-default-source", "mic_sine"}).ok());
  // This microphone takes its sound from the monitor of the headset sink, so the headset's output
  // and input both hang on that one sink.
  ASSERT_TRUE(pulse.pactl({"load-module", "module-remap-source", "source_name=headset_mic",
                           "master=headset.monitor"}).ok());
  // The headset's module, for the program to unplug it.
  const test_support::ToolResult modules = pulse.pactl({"list", "short", "modules"});
  std::string headsetModule;
  std::istringstream lines(modules.output);
  for (std::string line; std::getline(lines, line);) {
    // The short listing separates its columns by tabs and puts the module's index first, so a line
    // of 24, module name and sink_name=headset yields "24". The line of the remapped source says
    // master=headset.monitor and does not match.
    if (line.find("sink_name=headset") != std::string::npos) headsetModule = line.substr(0, line.find('\t'));
  }
  // With an empty index the program would have nothing to unplug, and its checks would then fail
  // for a reason outside the library.
  ASSERT_FALSE(headsetModule.empty()) << modules.output;
  const test_support::ToolResult result =
      run("capi_audio_devices_test", {}, {{"CAPI_HEADSET_MODULE", headsetModule}});
  EXPECT_TRUE(result.ok()) << result.output;
}

TEST_F(CApiProgramTest, RefusesStaleForeignAndZeroHandlesWithBoundedLog) {
  // This mode is run without a peer server, and no address for one is passed.
  const test_support::ToolResult result = run("capi_sessions_test", {"refusal-log"});
  EXPECT_TRUE(result.ok()) << result.output;
}

TEST_F(CApiProgramTest, DestroyFromOwnCallbackAbandonsTheSession) {
  startPeerServer();
  // The argument selects one scenario of the program. Running it in a process of its own keeps the
  // abandoned session away from the other scenarios.
  const test_support::ToolResult result =
      run("capi_sessions_test", {"destroy-in-callback"}, {{"PEER_SERVER_URL", server_.url()}});
  EXPECT_TRUE(result.ok()) << result.output;
}

TEST_F(CApiProgramTest, DestroyWaitsForACallbackRunningOnAnotherThread) {
  startPeerServer();
  // A destroy that waits for ever would show as a run that does not end, so the default limit of
  // 60 seconds is part of this check.
  const test_support::ToolResult result =
      run("capi_sessions_test", {"destroy-waits"}, {{"PEER_SERVER_URL", server_.url()}});
  EXPECT_TRUE(result.ok()) << result.output;
}

TEST_F(CApiProgramTest, CallbackSettersReplaceTablesAndWaitForOldCallbacks) {
  startPeerServer();
  const test_support::ToolResult result = run("capi_sessions_test", {"setters"}, {{"PEER_SERVER_URL", server_.url()}});
  EXPECT_TRUE(result.ok()) << result.output;
}

// The installed text for a configuration file, byte for byte.
TEST_F(CApiProgramTest, FieldTrialTextFollowsTheBweSection) {
  // Trials are written as name/value/ and simply joined, so each piece has to keep its final
  // slash. The order counts as well: fixed part, probing, drain, alr, loss estimation, halvo,
  // diagnostics.
  const std::string fixed =
      "WebRTC-FrameDropper/Disabled/WebRTC-VideoPlayoutDelayZero/Enabled/WebRTC-FlexFEC-03-Advertised/Enabled/"
      "WebRTC-FlexFEC-03/Enabled/WebRTC-Halvo-RtxFec/Enabled/WebRTC-Halvo-NackHold/reorder_ms:20,fec_ms:50/"
      "WebRTC-SendBufferSizeBytes/4194304/WebRTC-PacketBufferMaxSize/16384/"
      "WebRTC-IceFieldTrials/stop_gather_on_strongly_connected:false/WebRTC-SpsPpsIdrIsH264Keyframe/Enabled/";
  const std::string alr = "WebRTC-VideoRateControl/alr_probing:true/";
  // Present for pacer_drain "off" in exactly this spelling; "on" and "OFF" both leave it out.
  const std::string drain = "WebRTC-Pacer-DrainQueue/Disabled/";
  // What the loss estimation gets by default. With loss_bwe "off" lossOff takes its place, with
  // "native" neither is written, and another spelling such as "OFF" counts as not given.
  const std::string tuned =
      "WebRTC-Bwe-LossBasedBweV2/AckedRateCandidate:false,MaxIncreaseFactor:1.02,DelayedIncreaseWindow:1s,"
      "InstantUpperBoundBwBalance:500000kbps/";
  const std::string lossOff = "WebRTC-Bwe-LossBasedBweV2/Enabled:false/";
  const std::string halvo =
      "WebRTC-Halvo-SustainedRate/Enabled/WebRTC-Halvo-PaddingProbe/Enabled/WebRTC-Halvo-VideoBurst/skip:true/";
  // Needs the string "on"; the JSON value true does not switch it on.
  const std::string diagnostics = "WebRTC-Halvo-BweDiagnostics/Enabled/";
  // The factor is written with two decimals. The number at the start of the text counts, so "3"
  // gives 3.00 and "3.456 fast" gives 3.46, and the limits 1 and 10 are themselves accepted.
  // "0.5", "11", "abc" and a bare JSON 3, which is not a string, fall back to 2.50.
  const auto probing = [](const std::string& factor) {
    return "WebRTC-ProbingScreenshareBwe/" + factor + ",2000,80,40,-60,3/";
  };

  struct Case {
    const char* config;  // null: no configuration file at all
    std::string expected;
  };
  // Most rows change one setting against the default text. The last sets all four, which fixes the
  // order of the optional parts among each other, and has a comment inside the JSON that the
  // reader must accept.
  const std::vector<Case> cases = {
      {nullptr, fixed + probing("2.50") + alr + tuned + halvo},
      {R"({"other": {"x": "y"}})", fixed + probing("2.50") + alr + tuned + halvo},
      {R"({"bwe": {"pacing_factor": "3"}})", fixed + probing("3.00") + alr + tuned + halvo},
      {R"({"bwe": {"pacing_factor": "10"}})", fixed + probing("10.00") + alr + tuned + halvo},
      {R"({"bwe": {"pacing_factor": "1"}})", fixed + probing("1.00") + alr + tuned + halvo},
      {R"({"bwe": {"pacing_factor": "3.456 fast"}})", fixed + probing("3.46") + alr + tuned + halvo},
      {R"({"bwe": {"pacing_factor": "0.5"}})", fixed + probing("2.50") + alr + tuned + halvo},
      {R"({"bwe": {"pacing_factor": "11"}})", fixed + probing("2.50") + alr + tuned + halvo},
      {R"({"bwe": {"pacing_factor": "abc"}})", fixed + probing("2.50") + alr + tuned + halvo},
      {R"({"bwe": {"pacing_factor": 3}})", fixed + probing("2.50") + alr + tuned + halvo},
      {R"({"bwe": {"pacer_drain": "off"}})", fixed + probing("2.50") + drain + alr + tuned + halvo},
      {R"({"bwe": {"pacer_drain": "on"}})", fixed + probing("2.50") + alr + tuned + halvo},
      {R"({"bwe": {"pacer_drain": "OFF"}})", fixed + probing("2.50") + alr + tuned + halvo},
      {R"({"bwe": {"loss_bwe": "off"}})", fixed + probing("2.50") + alr + lossOff + halvo},
      {R"({"bwe": {"loss_bwe": "native"}})", fixed + probing("2.50") + alr + halvo},
      {R"({"bwe": {"loss_bwe": "OFF"}})", fixed + probing("2.50") + alr + tuned + halvo},
      {R"({"bwe": {"diagnostics": "on"}})", fixed + probing("2.50") + alr + tuned + halvo + diagnostics},
      {R"({"bwe": {"diagnostics": true}})", fixed + probing("2.50") + alr + tuned + halvo},
      {R"({
          // comments are allowed in this file
          "bwe": {"pacing_factor": "4.5", "pacer_drain": "off", "loss_bwe": "off", "diagnostics": "on"}})",
       fixed + probing("4.50") + drain + alr + lossOff + halvo + diagnostics},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& row = cases[i];
    // A dash stands for "no file". The row number in the file name keeps the configurations apart.
    const std::string argument =
        row.config == nullptr ? "-" : writeFile("trials_" + std::to_string(i) + ".json", row.config);
    // Has to be a new process for each row, since later rows could not install their own text in a
    // process that already has one.
    const test_support::ToolResult result = run("capi_field_trials_probe", {argument});
    // Ends the test at the first row whose probe does not run, while a wrong text further down
    // lets the remaining rows go on.
    ASSERT_TRUE(result.ok()) << (row.config ? row.config : "(no file)") << "\n" << result.output;
    const size_t at = result.output.find("trials=");
    ASSERT_NE(at, std::string::npos) << result.output;
    const size_t end = result.output.find('\n', at);
    // Skips the 7 characters of "trials=" and stops before the line end. Should the output end
    // without one, end is npos, the length becomes huge and substr takes everything that is left.
    EXPECT_EQ(row.expected, result.output.substr(at + 7, end - at - 7)) << (row.config ? row.config : "(no file)");
  }
}

TEST_F(CApiProgramTest, TwoEnginesCallExchangeInputDataAndFramesAndHangUp) {
  test_support::XvfbDisplay display;
  TOVRELA_START_OR_SKIP(display.start(1280, 720));
  // Visible content on the host's screen, so that the frames carry a picture.
  test_support::drawPattern(display.connection(), DefaultRootWindow(display.connection()),
                            test_support::quadrantPattern(0, 0, 1280, 720));
  test_support::PulseServer pulse;
  TOVRELA_START_OR_SKIP(pulse.start());
  startPeerServer();
  // The display's variables and the peer server's address travel in one map; the sound server is
  // found through the runner's own environment.
  Env env = display.clientEnv();
  env["PEER_SERVER_URL"] = server_.url();
  // One program plays both ends of the call, so a single run covers it. Three minutes leave room
  // for connecting, exchanging data and hanging up.
  const test_support::ToolResult result = run("capi_call_test", {}, env, std::chrono::seconds(180));
  EXPECT_TRUE(result.ok()) << result.output;
}

TEST_F(CApiProgramTest, AWindowBoundAsRemoteViewShowsTheHostScreen) {
  test_support::XvfbDisplay display;
  TOVRELA_START_OR_SKIP(display.start(1280, 720));
  // The pattern fills the whole 1280 by 720 root window before the program starts, so the captured
  // screen has known content from the first frame on.
  test_support::drawPattern(display.connection(), DefaultRootWindow(display.connection()),
                            test_support::quadrantPattern(0, 0, 1280, 720));
  test_support::PulseServer pulse;
  TOVRELA_START_OR_SKIP(pulse.start());
  startPeerServer();
  Env env = display.clientEnv();
  env["PEER_SERVER_URL"] = server_.url();
  // The same program as for the plain call, with the view scenario chosen by its argument, which
  // also gives it a work folder of its own.
  const test_support::ToolResult result = run("capi_call_test", {"remote-view"}, env, std::chrono::seconds(180));
  EXPECT_TRUE(result.ok()) << result.output;
}

}  // namespace
