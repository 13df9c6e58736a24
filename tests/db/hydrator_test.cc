// Hydration: every policy combination, redaction placeholders, the memo (one
// decryption per distinct sealed value, and its bound), keys resolved at the
// current epoch only, and the hydrator behind a ReadContext.

#include "db/hydrator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/value_encoding.h"
#include "crypt/blake3_digest.h"
#include "db/protect.h"
#include "db/read_context.h"
#include "protect_fixture.h"

namespace zetrel::db {
namespace {

using namespace zetrel::db::testing;
using core::LegacyPlaintextPolicy;
using core::MissingKeyPolicy;
using core::Value;

// Checks how a hydrator turns a stored value into what a reader sees: the value shown, a hidden
// marker, a missing-key marker or an error. The two helpers below build the inputs: a schema whose
// class kPii has chosen policies, and a value sealed under a given schema and key set. Tests then
// hydrate these with all keys, some or none, directly or through a ReadContext, and compare the
// result. Where the cost matters they also read opens() and memo_size(), counters that belong to
// one hydrator, so those tests build their own and count from zero.
constexpr EntityId kPerson{99};

// Copies kPii out of the fixture schema, changes its two policies and inserts it again under the
// same id, so the other classes and the attributes stay as the fixture made them. The fixture must
// install kPii, since the lookup is dereferenced unchecked.
core::Schema with_policies(MissingKeyPolicy on_missing, LegacyPlaintextPolicy legacy) {
  core::Schema schema = protected_schema();
  core::ProtectionClass pii = *schema.class_(kPii);
  pii.on_missing_key = on_missing;
  pii.legacy_plaintext = legacy;
  schema.insert_class(pii);
  return schema;
}

// The class and epoch are not arguments: they follow from the attribute's protection in the schema
// passed in. To seal under another class or epoch, change the schema first, and pass keys that
// hold that epoch, because value() takes success for granted.
core::Sealed seal(const core::Schema& schema, EntityId attr, const Value& v, const ClassKeys& keys = all_keys()) {
  const core::KeywordInterner interner;
  return protect::seal_value(schema, keys, attr, v, interner).value();
}

// Three missing-key policies, two legacy policies, key held or not, and stored sealed or plain
// make 3 * 2 * 2 * 2 = 24 rows. A new policy value needs rows here for each combination.
TEST(Hydrator, EveryPolicyCombination) {
  // Stored and Opened differ only for sealed input: Stored means the ciphertext comes back
  // untouched, Opened means the plaintext does.
  enum class Shows { Stored, Opened, Placeholder, Hidden, MissingKey };
  using M = MissingKeyPolicy;
  using L = LegacyPlaintextPolicy;
  struct Case {
    M on_missing;
    L legacy;
    bool key_held;
    bool stored_sealed;
    Shows shows;
  };
  // Redact gives two results without a key. Plain "Ann" must be replaced by a placeholder, while a
  // sealed "Ann" already conceals its text and is returned as it is.
  const Case cases[] = {
      // With the key: plaintext shown as stored, sealed values opened.
      {M::Redact, L::Redact, true, false, Shows::Stored},
      {M::Hide, L::Redact, true, false, Shows::Stored},
      {M::Error, L::Redact, true, false, Shows::Stored},
      {M::Redact, L::PassThrough, true, false, Shows::Stored},
      {M::Hide, L::PassThrough, true, false, Shows::Stored},
      {M::Error, L::PassThrough, true, false, Shows::Stored},
      {M::Redact, L::Redact, true, true, Shows::Opened},
      {M::Hide, L::Redact, true, true, Shows::Opened},
      {M::Error, L::Redact, true, true, Shows::Opened},
      {M::Redact, L::PassThrough, true, true, Shows::Opened},
      {M::Hide, L::PassThrough, true, true, Shows::Opened},
      {M::Error, L::PassThrough, true, true, Shows::Opened},
      // Without it: legacy plaintext by the legacy policy, then on_missing_key.
      {M::Redact, L::Redact, false, false, Shows::Placeholder},
      {M::Hide, L::Redact, false, false, Shows::Hidden},
      {M::Error, L::Redact, false, false, Shows::MissingKey},
      {M::Redact, L::PassThrough, false, false, Shows::Stored},
      {M::Hide, L::PassThrough, false, false, Shows::Stored},
      {M::Error, L::PassThrough, false, false, Shows::Stored},
      // Sealed values without the key: on_missing_key alone.
      {M::Redact, L::Redact, false, true, Shows::Stored},
      {M::Hide, L::Redact, false, true, Shows::Hidden},
      {M::Error, L::Redact, false, true, Shows::MissingKey},
      {M::Redact, L::PassThrough, false, true, Shows::Stored},
      {M::Hide, L::PassThrough, false, true, Shows::Hidden},
      {M::Error, L::PassThrough, false, true, Shows::MissingKey},
  };
  const core::KeywordInterner interner;
  const Value ann = Value::str("Ann");
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "on_missing " << int(c.on_missing) << " legacy " << int(c.legacy)
                                    << " key " << c.key_held << " sealed " << c.stored_sealed);
    const core::Schema schema = with_policies(c.on_missing, c.legacy);
    // Sealing uses all_keys() even when the reader will have none, which keeps "stored sealed"
    // independent of "key held".
    const Value stored = c.stored_sealed ? Value::sealed(seal(schema, kSsn, ann)) : ann;
    // A fresh hydrator for each row, so no value remembered from an earlier row can answer this
    // one.
    const Hydrator hydrator(c.key_held ? all_keys() : ClassKeys());
    const auto got = hydrator.hydrate(schema, interner, kPerson, kSsn, stored);
    // A missing key is still a successful result that carries a marker, so even the MissingKey
    // rows must pass this check.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    switch (c.shows) {
      case Shows::Stored: EXPECT_EQ(*got, Hydrated::show(stored)); break;
      case Shows::Opened: EXPECT_EQ(*got, Hydrated::show(ann)); break;
      case Shows::Placeholder:
        // The expected value comes from the hydrator's own function, so this row checks only that
        // a placeholder was chosen. Its bytes are checked in RedactionPlaceholders.
        EXPECT_EQ(*got, Hydrated::show(Hydrator::redaction_placeholder(schema, *schema.class_(kPii), kSsn, ann)));
        break;
      case Shows::Hidden: EXPECT_EQ(*got, Hydrated::hidden()); break;
      case Shows::MissingKey: EXPECT_EQ(*got, Hydrated::missing_key(kPii)); break;
    }
  }
}

// Two classes can be involved in one read: the one recorded in the sealed value selects the key,
// and the attribute's current one in the schema selects the policy.
TEST(Hydrator, PoliciesAreTheCurrentClassesAndUnprotectedValuesPassAsStored) {
  const core::KeywordInterner interner;
  const Value ann = Value::str("Ann");
  // Sealed under kOld, whose key this reader lacks: kPii (current) decides.
  core::Schema earlier = protected_schema();
  // Makes kOld the class of kSsn in this schema alone, so that seal() picks it. The schemas used
  // for reading below still have kPii there.
  earlier.set_protection(kSsn, timeline({kOld}));
  const Value old_sealed = Value::sealed(seal(earlier, kSsn, ann));
  ClassKeys pii_only;
  pii_only.insert(kPii, kPiiEpoch, key_from(0xA0));
  const Hydrator hydrator(pii_only);
  EXPECT_EQ(hydrator.hydrate(with_policies(MissingKeyPolicy::Error, LegacyPlaintextPolicy::Redact), interner,
                             kPerson, kSsn, old_sealed),
            Hydrated::missing_key(kPii));
  // With kOld's key it opens, though kOld is no longer current.
  EXPECT_EQ(Hydrator(all_keys()).hydrate(protected_schema(), interner, kPerson, kSsn, old_sealed),
            Hydrated::show(ann));

  // Not protected now (never, or no longer): shown exactly as stored.
  const Hydrator keyless{ClassKeys()};
  // The strictest policies and no keys: if protection were applied to these attributes, the result
  // would be a missing-key marker and not the stored value.
  const core::Schema schema = with_policies(MissingKeyPolicy::Error, LegacyPlaintextPolicy::Redact);
  EXPECT_EQ(keyless.hydrate(schema, interner, kPerson, kPlain, ann), Hydrated::show(ann));
  EXPECT_EQ(keyless.hydrate(schema, interner, kPerson, kFormer, old_sealed), Hydrated::show(old_sealed));

  // A current class that is not installed is an error.
  const auto ghost = keyless.hydrate(schema, interner, kPerson, kGhostly, ann);
  // Unlike a missing key, a missing class leaves no policy to consult, so the call itself fails
  // and no marker is returned.
  ASSERT_FALSE(ghost.has_value());
  EXPECT_EQ(ghost.error().message(), "protection class 3004 is not installed");

  // A sealed value that fails to open reports why and is not remembered.
  core::Sealed bad = seal(schema, kSsn, ann);
  core::ByteVec body(bad.body.span().begin(), bad.body.span().end());
  // One flipped bit is enough to make authentication fail. The change is made in a copy of the
  // body, which is then wrapped as new shared bytes.
  body[0] ^= 1;
  bad.body = core::SharedBytes(core::ByteSpan(body));
  const Hydrator opener(all_keys());
  for (int i = 0; i < 2; ++i) {
    const auto failed = opener.hydrate(schema, interner, kPerson, kSsn, Value::sealed(bad));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "sealed value for class 3001 epoch 2 did not authenticate");
  }
  // opens() counts attempts, including failed ones. Had the first failure been remembered, the
  // second pass would have left this at 1.
  EXPECT_EQ(opener.opens(), 2u);
  EXPECT_EQ(opener.memo_size(), 0u);
}

TEST(Hydrator, RedactionPlaceholders) {
  const core::KeywordInterner interner;
  const core::Schema schema = with_policies(MissingKeyPolicy::Redact, LegacyPlaintextPolicy::Redact);
  const Hydrator keyless{ClassKeys()};
  // The first value() unwraps the call's result, the second takes the value out of the Hydrated,
  // so this helper suits only reads that show something.
  auto shown = [&](EntityId attr, const Value& v) {
    return keyless.hydrate(schema, interner, kPerson, attr, v).value().value();
  };

  const Value first = shown(kSsn, Value::str("123-45-6789"));
  EXPECT_EQ(shown(kSsn, Value::str("123-45-6789")), first);  // joins and counts still work
  EXPECT_NE(shown(kSsn, Value::str("987-65-4321")), first);
  EXPECT_NE(shown(kSalary, Value::long_(5)), shown(kSalary, Value::long_(6)));

  ASSERT_EQ(first.kind(), Value::Kind::Sealed);
  const core::Sealed& placeholder = first.as_sealed();
  EXPECT_EQ(placeholder.class_, kPii);
  // The placeholder carries the class's current epoch although no key was used to make it.
  EXPECT_EQ(placeholder.epoch, kPiiEpoch);
  EXPECT_EQ(placeholder.vtype, core::ValueType::Str);
  core::ByteVec input = {'z', 'e', 't', 'r', 'e', 'l', '.', 'r', 'e', 'd', 'a', 'c', 't',
                         'e', 'd', '.', 'l', 'e', 'g', 'a', 'c', 'y', '.', 'v', '1'};
  // Appends the attribute id as eight bytes, most significant first: 2001 is 0x07D1, so six zero
  // bytes, then 07 and D1. The label before it and the encoded value after it complete the hash
  // input, and the order of the three parts matters.
  for (int shift = 56; shift >= 0; shift -= 8) input.push_back(static_cast<std::uint8_t>(kSsn.value() >> shift));
  core::encode_into(Value::str("123-45-6789"), input);
  const crypt::Digest expected = crypt::blake3(input);
  EXPECT_TRUE(std::ranges::equal(placeholder.body.span(), expected));

  // The same plaintext under another attribute is another placeholder; an
  // attribute the schema does not know gives a Str placeholder.
  const Value untyped = shown(kUntyped, Value::long_(5));
  EXPECT_NE(untyped, shown(kSalary, Value::long_(5)));
  EXPECT_EQ(untyped.as_sealed().vtype, core::ValueType::Str);
  // The same long 5 was marked Str under kUntyped, so the type comes from the attribute's
  // declaration and not from the value.
  EXPECT_EQ(shown(kSalary, Value::long_(5)).as_sealed().vtype, core::ValueType::Long);
}

TEST(Hydrator, OneDecryptionForTenThousandRowsOfOneValue) {
  const core::Schema schema = protected_schema();
  const core::KeywordInterner interner;
  const Value stored = Value::sealed(seal(schema, kSsn, Value::str("Ann")));
  auto hydrator = std::make_shared<const Hydrator>(all_keys());
  const ReadContext context = ReadContext().with_hydrator(hydrator);
  // The entity changes with each row while attribute and sealed value stay the same. One
  // decryption in total shows that the entity plays no part in the memo key.
  for (std::uint64_t row = 0; row < 10000; ++row) {
    const auto read = context.read(schema, interner, EntityId(1000 + row), kSsn, stored);
    // Two layers to check: the outer one is empty for an attribute the context hides, as the last
    // test shows, and the inner one holds the hydration result.
    ASSERT_TRUE(read.has_value() && read->has_value());
    ASSERT_EQ(**read, Hydrated::show(Value::str("Ann")));
  }
  EXPECT_EQ(hydrator->opens(), 1u);
  EXPECT_EQ(hydrator->memo_size(), 1u);
}

TEST(Hydrator, MemoStartsOverAfterTenThousandDistinctValues) {
  const core::Schema schema = protected_schema();
  const core::KeywordInterner interner;
  std::vector<Value> stored;
  // The bound is inclusive, which gives 10001 values: 10000 to fill the memo and one more to
  // overflow it.
  for (std::int64_t n = 0; n <= 10000; ++n) stored.push_back(Value::sealed(seal(schema, kSalary, Value::long_(n))));

  const Hydrator hydrator(all_keys());
  for (std::size_t i = 0; i < 10000; ++i)
    ASSERT_EQ(hydrator.hydrate(schema, interner, kPerson, kSalary, stored[i]),
              Hydrated::show(Value::long_(static_cast<std::int64_t>(i))));
  EXPECT_EQ(hydrator.memo_size(), 10000u);
  EXPECT_EQ(hydrator.opens(), 10000u);

  EXPECT_EQ(hydrator.hydrate(schema, interner, kPerson, kSalary, stored[10000]), Hydrated::show(Value::long_(10000)));
  // The value that did not fit cleared the whole memo and was then stored, hence 1 and not 10000,
  // as evicting a single entry would leave.
  EXPECT_EQ(hydrator.memo_size(), 1u);
  // The first value was forgotten, so it is opened again.
  EXPECT_EQ(hydrator.hydrate(schema, interner, kPerson, kSalary, stored[0]), Hydrated::show(Value::long_(0)));
  // 10000 opens to fill the memo, one for the overflowing value and one for the forgotten first
  // value. The memo holds those last two.
  EXPECT_EQ(hydrator.opens(), 10002u);
  EXPECT_EQ(hydrator.memo_size(), 2u);

  // Remembering a digest that is present adds nothing and clears nothing.
  hydrator.remember(Hydrator::memo_digest(kSalary, stored[0].as_sealed()), Value::long_(0));
  EXPECT_EQ(hydrator.memo_size(), 2u);
}

TEST(Hydrator, MemoKeyIsAttributeClassEpochAndBody) {
  // The four epoch bytes all differ, so a wrong byte order would change the digest.
  const core::Sealed sealed{kPii, 0x01020304, core::ValueType::Str, core::SharedBytes(std::string_view("body"))};
  // The ids and the epoch have fixed widths (8, 8 and 4 bytes) and the body comes last, so the
  // parts cannot run into one another without separators. The value type is not part of the input.
  const core::ByteVec input = {0, 0, 0, 0, 0, 0, 0x07, 0xD1,  // attribute 2001
                               0, 0, 0, 0, 0, 0, 0x0B, 0xB9,  // class 3001
                               1, 2, 3, 4,                    // epoch
                               'b', 'o', 'd', 'y'};
  EXPECT_EQ(Hydrator::memo_digest(kSsn, sealed), crypt::blake3(input));
  EXPECT_NE(Hydrator::memo_digest(kSalary, sealed), crypt::blake3(input));
}

TEST(Hydrator, ConcurrentReadersShareOneMemo) {
  const core::Schema schema = protected_schema();
  const core::KeywordInterner interner;
  std::vector<Value> stored;
  for (std::int64_t n = 0; n < 10; ++n) stored.push_back(Value::sealed(seal(schema, kSalary, Value::long_(n))));
  const Hydrator hydrator(all_keys());
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  // Each thread makes 1000 reads over ten values, so it meets each value 100 times. Threads only
  // count mismatches; the assertions wait until all have joined.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int row = 0; row < 1000; ++row) {
        const std::size_t i = static_cast<std::size_t>(row) % stored.size();
        if (hydrator.hydrate(schema, interner, kPerson, kSalary, stored[i]) !=
            Hydrated::show(Value::long_(static_cast<std::int64_t>(i))))
          ++wrong;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(hydrator.memo_size(), 10u);
  // 10 values * 4 threads = 40. Threads may open the same value at the same time before one has
  // stored it, but ten entries stay far below the clearing bound, so a thread finds a value it has
  // already opened.
  EXPECT_LE(hydrator.opens(), 40u);  // at most one race per value and thread
}

TEST(Hydrator, KeysResolvedAtTheCurrentEpochOnly) {
  const core::KeywordInterner interner;
  InMemoryKeyring keyring;
  // The keyring does hold the epoch 1 key, so a failure to open the epoch 1 value below comes from
  // what resolve() selects and not from an absent key.
  keyring.add(crypt::KeyId::make("pii").value(), 1, key_from(0x90));
  keyring.add(crypt::KeyId::make("pii").value(), 2, key_from(0xA0));
  keyring.add(crypt::KeyId::make("old").value(), 1, key_from(0x40));
  keyring.add(crypt::KeyId::make("ent").value(), 0, key_from(0x10));

  core::Schema at_epoch_1 = protected_schema();
  core::ProtectionClass pii = *at_epoch_1.class_(kPii);
  // Lowering the current epoch makes seal() produce an epoch 1 value. It needs the matching key
  // set built below, with the same key bytes as the keyring's epoch 1 entry.
  pii.current_epoch = 1;
  at_epoch_1.insert_class(pii);
  ClassKeys epoch_1_keys;
  epoch_1_keys.insert(kPii, 1, key_from(0x90));
  const Value sealed_1 = Value::sealed(seal(at_epoch_1, kSalary, Value::long_(1), epoch_1_keys));
  const Value sealed_2 = Value::sealed(seal(protected_schema(), kSalary, Value::long_(2)));

  using M = MissingKeyPolicy;
  for (const M policy : {M::Redact, M::Hide, M::Error}) {
    const core::Schema schema = with_policies(policy, LegacyPlaintextPolicy::Redact);
    const auto keys = run(ClassKeys::resolve(keyring, schema));
    ASSERT_TRUE(keys.has_value()) << keys.error().message();
    const Hydrator hydrator(*keys);
    // A value from an earlier epoch is treated like any sealed value without its key; under Redact
    // that is the stored value itself, not a placeholder.
    const Hydrated expected = policy == M::Redact ? Hydrated::show(sealed_1)
                              : policy == M::Hide ? Hydrated::hidden()
                                                  : Hydrated::missing_key(kPii);
    EXPECT_EQ(hydrator.hydrate(schema, interner, kPerson, kSalary, sealed_1), expected);
    // The epoch 2 value opens under all three policies, which confirms that the current key was
    // resolved and that the policy matters only when a key is lacking.
    EXPECT_EQ(hydrator.hydrate(schema, interner, kPerson, kSalary, sealed_2), Hydrated::show(Value::long_(2)));
  }
}

TEST(Hydrator, BehindAReadContextWithHiddenAttributes) {
  const core::Schema schema = protected_schema();
  const core::KeywordInterner interner;
  auto visibility = std::make_shared<AttrVisibility>();
  visibility->hidden.insert(kSalary);
  // The hydrator holds all keys, so an absent salary can only be due to the visibility set.
  const ReadContext context(std::make_shared<const Hydrator>(all_keys()), visibility);

  // Attribute visibility yields no result at all, unlike the Hide policy, which returns a
  // Hydrated::hidden() marker.
  EXPECT_FALSE(context.read(schema, interner, kPerson, kSalary, Value::sealed(seal(schema, kSalary, Value::long_(5))))
                   .has_value());
  const auto ssn = context.read(schema, interner, kPerson, kSsn, Value::sealed(seal(schema, kSsn, Value::str("x"))));
  ASSERT_TRUE(ssn.has_value());
  EXPECT_EQ(ssn->value(), Hydrated::show(Value::str("x")));
}

}  // namespace
}  // namespace zetrel::db
