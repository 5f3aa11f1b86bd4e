-- Deleting a task deletes its thoughts.
ALTER TABLE zuzadezuz.thoughts DROP CONSTRAINT IF EXISTS thoughts_task_fk;
ALTER TABLE zuzadezuz.thoughts
    ADD CONSTRAINT thoughts_task_fk FOREIGN KEY (source_task_id)
        REFERENCES zuzadezuz.tasks (task_id) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED;
