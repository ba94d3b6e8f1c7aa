/*
 * Tests for the workflow event builders. Each test builds events and checks their kind, content
 * and exact tag lists. The update test also checks the 65536-byte content limit. The delete and
 * approval tests check how malformed 64-character hex inputs are rejected. Both UUID constants are
 * compared against their lowercase text, so these tests also pin down how a UUID is written into
 * tags.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessary_pruv_sdk/workflow.hpp"

using namespace tessary_pruv_sdk;
using namespace tessary_pruv_sdk::builders;

namespace {

using TagList = std::vector<std::vector<std::string>>;

// Flattens tags to plain string vectors so that EXPECT_EQ can compare them with a
// brace-initialized TagList and print both sides when they differ.
TagList tags_of(const nostr::UnsignedEvent& ev) {
  TagList out;
  for (const auto& t : ev.tags) out.push_back(t.values);
  return out;
}

// Gives the error message of a failed build, or "<built>" on success, so it can both annotate
// ASSERTs and be compared with an expected error text.
std::string err(const BuildResult& r) { return r ? "<built>" : r.error().message(); }

// Parsed from upper case: the tags must still show the lowercase form.
const Uuid kWorkflow = *Uuid::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
const Uuid kChannel = *Uuid::parse("11111111-2222-4333-8444-555555555555");
// The lowercase text expected in tags; kWorkflow was parsed from uppercase, so a match shows that
// the builders lowercase the UUID.
const std::string kWorkflowText = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const std::string kChannelText = "11111111-2222-4333-8444-555555555555";

}  // namespace

TEST(WorkflowUpdate, TagsAndContentLimit) {
  const auto ev = build_workflow_update(kChannel, kWorkflow, "name: build\n");
  ASSERT_TRUE(ev) << err(ev);
  EXPECT_EQ(ev->kind, 30620);
  EXPECT_EQ(ev->content, "name: build\n");
  EXPECT_EQ(tags_of(*ev), (TagList{{"d", kWorkflowText}, {"h", kChannelText}}));

  // Boundary check: exactly 65536 bytes builds, and one byte more fails with ContentTooLarge; the
  // message carries both the limit and the actual size.
  EXPECT_TRUE(build_workflow_update(kChannel, kWorkflow, std::string(65536, 'y')));
  const auto big = build_workflow_update(kChannel, kWorkflow, std::string(65537, 'y'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), SdkError::Kind::ContentTooLarge);
  EXPECT_EQ(big.error().message(), "content exceeds maximum size of 65536 bytes (got 65537)");
}

TEST(WorkflowDelete, CoordinateAndAuthorCheck) {
  // An uppercase author key is accepted, and the coordinate "30620:<author>:<d>" holds it
  // lowercased.
  const std::string author_upper(64, 'B');
  const auto ev = build_workflow_delete(author_upper, kWorkflow);
  ASSERT_TRUE(ev) << err(ev);
  EXPECT_EQ(ev->kind, 5);
  EXPECT_EQ(ev->content, "");
  EXPECT_EQ(tags_of(*ev),
            (TagList{{"a", "30620:" + std::string(64, 'b') + ":" + kWorkflowText}}));

  // Wrong length on either side (63 or 65) and a single non-hex character in a 64-character key
  // all give the same message.
  for (const std::string& bad : {std::string(63, 'b'), std::string(65, 'b'), std::string(63, 'b') + "g"}) {
    EXPECT_EQ(err(build_workflow_delete(bad, kWorkflow)),
              "invalid input: author_pubkey must be a 64-character hex pubkey");
  }
}

TEST(WorkflowTrigger, SameIdTextAsDefinition) {
  const auto trigger = build_workflow_trigger(kWorkflow);
  EXPECT_EQ(trigger.kind, 46020);
  EXPECT_EQ(trigger.content, "");
  EXPECT_EQ(tags_of(trigger), (TagList{{"d", kWorkflowText}}));
  const auto def = build_workflow_update(kChannel, kWorkflow, "");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->tags[0].values[1], trigger.tags[0].values[1]);
}

TEST(WorkflowApproval, KindsAndTokenHash) {
  const std::string hash_upper = "ABCDEF" + std::string(58, '0');
  const auto approve = build_workflow_approval(hash_upper, true, "looks good");
  const auto deny = build_workflow_approval(hash_upper, false, "");
  ASSERT_TRUE(approve) << err(approve);
  ASSERT_TRUE(deny) << err(deny);
  EXPECT_EQ(approve->kind, 46030);
  EXPECT_EQ(deny->kind, 46031);
  EXPECT_EQ(approve->content, "looks good");
  EXPECT_EQ(deny->content, "");
  EXPECT_EQ(tags_of(*approve), (TagList{{"d", hash_upper}}));
  // Approval and denial differ only in kind and content, never in tags.
  EXPECT_EQ(approve->tags, deny->tags);

  const std::string msg = "invalid input: token_hash must be a 64-character hex SHA-256 digest";
  for (const std::string& bad :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "z", std::string()}) {
    EXPECT_EQ(err(build_workflow_approval(bad, true, "")), msg) << bad;
  }
}
