# The calls the thread-safety analysis must refuse without their lock: each
# case is a function of drop_lock.cc that, compiled with
# SYNCER_DROP_LOCK_<CASE>, makes its call without taking the lock first, and
# the diagnostic Clang must then give. Read by CMakeLists.txt and check.cmake.
set(SYNCER_DROP_LOCK_CASES add_entry add_user set_domain write_object update_parcels rollout_state)
set(SYNCER_DROP_LOCK_EXPECT_add_entry "calling function 'AddEntry' requires holding mutex")
set(SYNCER_DROP_LOCK_EXPECT_add_user "calling function 'AddUser' requires holding mutex")
set(SYNCER_DROP_LOCK_EXPECT_set_domain "calling function 'set_domain' requires holding mutex")
set(SYNCER_DROP_LOCK_EXPECT_write_object "calling function 'WriteObject' requires holding mutex")
set(SYNCER_DROP_LOCK_EXPECT_update_parcels "calling function 'UpdateParcels' requires holding mutex")
set(SYNCER_DROP_LOCK_EXPECT_rollout_state "calling function 'rollout_state' requires holding mutex")
