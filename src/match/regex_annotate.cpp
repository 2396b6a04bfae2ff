// SPDX-License-Identifier: MIT
// Annotation of a parsed expression: first-byte sets and minimum lengths.
#include "match/regex_internal.h"

namespace kxvisa::match::rx {

// Flags the bytes with which `node` and the rest of its sequence can begin.
// A node of kinds 1-4 whose set is already made stands for its own walk,
// which is exactly what its set holds.
void AddFirst(const RxNode *node, ByteSet *table) {
  for (;;) {
    if (!node || node->kind == kAnyChar) {
      table->AddAll();
      return;
    }
    if (node->kind == kLiteral) {
      table->Add(node->upper);
      table->Add(node->lower);
      return;
    }
    if (node->hasSet) {  // CharSet members, or the walk of kinds 1-4
      table->Merge(node->set);
      return;
    }
    switch (node->kind) {
      case kAlternation:
        AddFirst(node->operand, table);
        node = node->right;
        break;
      case kZeroOrMore:
        AddFirst(node->operand, table);
        node = node->next;
        break;
      default:  // OneOrMore, Group
        node = node->operand;
        break;
    }
  }
}

namespace {

// Set and minimum length of one node, its operands first. The node's next
// must already be annotated (AddFirst uses its set).
void AnnotateNode(RxNode *node) {
  switch (node->kind) {
    case kLiteral:
    case kCharSet:
    case kAnyChar:
      node->minLength = 1;
      return;
    case kAlternation:
      AnnotateNode(node->operand);
      AnnotateNode(node->right);
      node->minLength = node->operand->minLength < node->right->minLength ? node->operand->minLength
                                                                          : node->right->minLength;
      break;
    case kZeroOrMore:
      AnnotateNode(node->operand);
      node->minLength = 0;
      break;
    case kOneOrMore:
      AnnotateNode(node->operand);
      node->minLength = node->operand->minLength;
      break;
    case kGroup: {
      AnnotateSequence(node->operand);
      int64_t sum = 0;
      for (const RxNode *n = node->operand; n; n = n->next) sum += n->minLength;
      node->minLength = sum > INT32_MAX ? INT32_MAX : int32_t(sum);
      break;
    }
  }
  AddFirst(node, &node->set);
  node->hasSet = true;
}

RxNode *Reverse(RxNode *head) {
  RxNode *reversed = nullptr;
  while (head) {
    RxNode *next = head->next;
    head->next = reversed;
    reversed = head;
    head = next;
  }
  return reversed;
}

}  // namespace

// Annotates a sequence from its end, so that each node's next is done
// before the node itself: the links are turned round for the walk, and
// every node is annotated once its own next link is back in place.
void AnnotateSequence(RxNode *head) {
  RxNode *node = Reverse(head), *restored = nullptr;
  while (node) {
    RxNode *previous = node->next;
    node->next = restored;
    AnnotateNode(node);
    restored = node;
    node = previous;
  }
}

namespace {

bool IsByte(const RxNode *node) {
  return node->kind == kLiteral || node->kind == kCharSet || node->kind == kAnyChar;
}

// A single byte, or a group of single bytes only.
bool IsWord(const RxNode *node) {
  if (IsByte(node)) return true;
  if (node->kind != kGroup) return false;
  for (const RxNode *n = node->operand; n; n = n->next)
    if (!IsByte(n)) return false;
  return true;
}

// A word, or an alternation already marked as a choice of words.
bool IsChoiceOperand(const RxNode *node) {
  return IsWord(node) || (node->kind == kAlternation && node->shape == kRxShapeWordChoice);
}

}  // namespace

// An alternation's operands are made before it (lower index), so one pass
// in index order sees an inner alternation's mark before the outer one.
// Operands of an alternation have no next node.
void MarkShapes(RxNode *nodes, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    RxNode *node = &nodes[i];
    node->shape = kRxShapeGeneral;
    if ((node->kind == kZeroOrMore || node->kind == kOneOrMore) && IsByte(node->operand) && node->next) {
      int32_t tail = 0;
      const RxNode *n = node->next;
      for (; n && IsByte(n); n = n->next) ++tail;
      if (!n) {
        node->shape = kRxShapeByteRun;
        node->tailLength = tail;
      }
    } else if (node->kind == kAlternation && !node->next && IsChoiceOperand(node->operand) &&
               IsChoiceOperand(node->right)) {
      node->shape = kRxShapeWordChoice;
    }
  }
}

}  // namespace kxvisa::match::rx
