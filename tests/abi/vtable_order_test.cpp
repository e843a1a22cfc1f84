// The order of the virtual operations of the device class chain is a binary interface:
// the host calls a module's devices through vtable slots. Each operation's slot is read
// from the member function pointer the target's compiler makes for it.

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "mirvane_tq8031.h"
#include "qrx_spdevice.h"
#include "qrx_vdevice.h"
#include "uni_data_device.h"
#include "vdevice_interface.h"
#include "virtual_slot.h"

namespace {

using qrx_abi::SlotOf;
using qrx_abi::VirtualSlot;
using Driver = Mirvane_tq8031;
using DriverBase = UniDataDevice<Mirvane_tq8031_Data_t, QRXSPDevice, 5112>;

// The decoder itself, on a class whose layout the C++ ABI fixes: virtual operations in
// declaration order, two slots for a virtual destructor, none for a plain member.
class Known {
 public:
  virtual void First() {}
  virtual int Second() const { return 0; }
  void Plain() {}
  virtual ~Known() = default;
  virtual void AfterDestructor() {}
};

class OtherBase {
 public:
  virtual ~OtherBase() = default;
  virtual void OnSecondBase() {}
};

class TwoBases : public Known, public OtherBase {};

TEST(VirtualSlotDecoding, ReadsIndexesAndAdjustmentsOfAKnownClass) {
  const std::optional<VirtualSlot> first = SlotOf(&Known::First);
  const std::optional<VirtualSlot> second = SlotOf(&Known::Second);
  const std::optional<VirtualSlot> after = SlotOf(&Known::AfterDestructor);
  ASSERT_TRUE(first && second && after);
  EXPECT_EQ(first->index, 0u);
  EXPECT_EQ(second->index, 1u);
  EXPECT_EQ(after->index, 4u) << "a virtual destructor takes two slots";
  EXPECT_EQ(first->this_adjustment, 0);
  EXPECT_FALSE(SlotOf(&Known::Plain)) << "a plain member function has no slot";

  // An operation of a second base is reached through that base's vtable: index 2 there
  // (after its destructor's two slots), with the this pointer moved to the base.
  const std::optional<VirtualSlot> on_second =
      SlotOf(static_cast<void (TwoBases::*)()>(&TwoBases::OnSecondBase));
  ASSERT_TRUE(on_second);
  EXPECT_EQ(on_second->index, 2u);
  EXPECT_EQ(on_second->this_adjustment, static_cast<std::ptrdiff_t>(sizeof(void*)));
}

// Classes that add one virtual operation after a class of the chain: the new operation
// takes the first slot past that class's operations, so its index is their number.
class AfterInterface : public VDeviceInterface {
 public:
  virtual void Added() {}

 protected:
  ~AfterInterface() = default;
};
class AfterVDevice : public QRXVDevice {
 public:
  virtual void Added() {}
};
class AfterSPDevice : public QRXSPDevice {
 public:
  virtual void Added() {}
};
class AfterUniData : public DriverBase {
 public:
  virtual void Added() {}
};

struct Operation {
  const char* name;
  std::optional<VirtualSlot> in_framework;  ///< through the class that declares it
  std::optional<VirtualSlot> in_driver;     ///< through the driver's class
  bool destructor = false;                  ///< a destructor slot: no pointer reaches it
};

Operation Destructor(const char* name) { return {name, std::nullopt, std::nullopt, true}; }

#define OPERATION(Class, name) \
  Operation { #Class "::" #name, SlotOf(&Class::name), SlotOf(&Driver::name), false }
// The slot of one overload, picked by its type, of a member function.
template <typename Type, typename Class>
std::optional<VirtualSlot> OverloadSlot(Type Class::*member) {
  return SlotOf(member);
}

// The operations in the order the framework fixes; row i is slot i. The destructor's two
// rows (the complete and the deleting destructor) have no member function pointer.
std::vector<Operation> FrameworkOrder() {
  using CacheString = bool(const std::string&);
  using CacheBytes = bool(const unsigned char*, int);
  return {
      OPERATION(VDeviceInterface, Get_Value),
      Operation{"VDeviceInterface::LoadFromCache(const std::string&)",
                OverloadSlot<CacheString, VDeviceInterface>(&VDeviceInterface::LoadFromCache),
                OverloadSlot<CacheString, Driver>(&Driver::LoadFromCache), false},
      Operation{"VDeviceInterface::LoadFromCache(const unsigned char*, int)",
                OverloadSlot<CacheBytes, VDeviceInterface>(&VDeviceInterface::LoadFromCache),
                OverloadSlot<CacheBytes, Driver>(&Driver::LoadFromCache), false},
      OPERATION(VDeviceInterface, DataId),
      OPERATION(VDeviceInterface, DeviceType),
      OPERATION(VDeviceInterface, DeviceIoControl),
      OPERATION(VDeviceInterface, RoundDone),
      OPERATION(VDeviceInterface, UseControllerDb),
      Destructor("QRXVDevice::~QRXVDevice (complete object)"),
      Destructor("QRXVDevice::~QRXVDevice (deleting)"),
      OPERATION(QRXVDevice, Reset),
      OPERATION(QRXVDevice, InitV),
      OPERATION(QRXVDevice, Init),
      OPERATION(QRXVDevice, InitSetting),
      OPERATION(QRXVDevice, IsSupportDevice),
      OPERATION(QRXVDevice, GetChildVDevice),
      OPERATION(QRXVDevice, GetAllChildVDevices),
      OPERATION(QRXVDevice, SendSP),
      OPERATION(QRXVDevice, SendDelayData),
      OPERATION(QRXVDevice, SendDoData),
      OPERATION(QRXVDevice, ReadDi),
      OPERATION(QRXVDevice, ReadAi),
      OPERATION(QRXVDevice, Get_SP_Value),
      OPERATION(QRXSPDevice, RefreshStatus),
      OPERATION(QRXSPDevice, process),
      OPERATION(QRXSPDevice, IsProcessing),
      OPERATION(QRXSPDevice, IsStalled),
      OPERATION(QRXSPDevice, SendData),
      OPERATION(QRXSPDevice, SendParityData),
      OPERATION(QRXSPDevice, OpenPort),
      OPERATION(QRXSPDevice, ClosePort),
      OPERATION(DriverBase, RunCheckThreshold),
  };
}

#undef OPERATION

TEST(VtableOrder, EveryOperationHoldsTheSlotTheFrameworkFixes) {
  const std::vector<Operation> order = FrameworkOrder();
  for (std::size_t slot = 0; slot < order.size(); ++slot) {
    const Operation& op = order[slot];
    if (op.destructor) continue;
    ASSERT_TRUE(op.in_framework) << op.name << " is not virtual";
    ASSERT_TRUE(op.in_driver) << op.name << " is not virtual in the driver";
    EXPECT_EQ(op.in_framework->index, slot) << op.name;
    EXPECT_EQ(op.in_driver->index, slot) << op.name << ", as the driver's class has it";
    // All of them live in the primary vtable: no base of the chain moves `this`.
    EXPECT_EQ(op.in_framework->this_adjustment, 0) << op.name;
    EXPECT_EQ(op.in_driver->this_adjustment, 0) << op.name;
  }
}

TEST(VtableOrder, EachClassAddsExactlyItsOwnOperations) {
  const std::vector<Operation> order = FrameworkOrder();
  auto count_through = [&](const char* class_prefix) {
    std::size_t last = 0;
    for (std::size_t slot = 0; slot < order.size(); ++slot) {
      if (std::string(order[slot].name).rfind(class_prefix, 0) == 0) last = slot;
    }
    return last + 1;
  };
  const struct {
    const char* name;
    std::optional<VirtualSlot> added;
    std::size_t expected;
  } ends[] = {
      {"VDeviceInterface", SlotOf(&AfterInterface::Added), count_through("VDeviceInterface::")},
      {"QRXVDevice", SlotOf(&AfterVDevice::Added), count_through("QRXVDevice::")},
      {"QRXSPDevice", SlotOf(&AfterSPDevice::Added), count_through("QRXSPDevice::")},
      {"UniDataDevice", SlotOf(&AfterUniData::Added), order.size()},
  };
  for (const auto& end : ends) {
    ASSERT_TRUE(end.added) << end.name;
    EXPECT_EQ(end.added->index, end.expected) << "operations through " << end.name;
  }
}

// The two slots between UseControllerDb and Reset belong to QRXVDevice's destructor,
// which makes devices deletable through QRXVDevice; the root's stays non-virtual.
TEST(VtableOrder, TheDestructorBecomesVirtualInQRXVDevice) {
  EXPECT_FALSE(std::has_virtual_destructor_v<VDeviceInterface>);
  EXPECT_TRUE(std::has_virtual_destructor_v<QRXVDevice>);
  const std::vector<Operation> order = FrameworkOrder();
  std::size_t destructor_rows = 0;
  for (const Operation& op : order) destructor_rows += op.destructor ? 1 : 0;
  EXPECT_EQ(destructor_rows, 2u);
  const std::optional<VirtualSlot> use_db = SlotOf(&VDeviceInterface::UseControllerDb);
  const std::optional<VirtualSlot> reset = SlotOf(&QRXVDevice::Reset);
  ASSERT_TRUE(use_db && reset);
  EXPECT_EQ(reset->index, use_db->index + 3) << "two destructor slots between them";
}

}  // namespace
